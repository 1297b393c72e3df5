// HTML of markdown blocks, memoised by source so a block renders once however often its message changes.
import { blockHtml, lexBlocks, type MarkdownBlock } from "./lexer";
import { sanitizeMarkdownHtml } from "./sanitize";

const cache = new Map<string, string>();
const CACHE_LIMIT = 600;

export function renderBlockHtml(block: MarkdownBlock): string {
  const key = (block.tokens ? "m:" : "p:") + block.raw;
  const hit = cache.get(key);
  if (hit !== undefined) {
    cache.delete(key);
    cache.set(key, hit);
    return hit;
  }
  let html: string;
  try {
    html = sanitizeMarkdownHtml(blockHtml(block));
  } catch {
    html = sanitizeMarkdownHtml(blockHtml({ raw: block.raw, tokens: null }));
  }
  cache.set(key, html);
  if (cache.size > CACHE_LIMIT) cache.delete(cache.keys().next().value!);
  return html;
}

export function clearRenderCache() {
  cache.clear();
}

// Text with the constructs answers use most, for warming up.
const WARM_SAMPLE = [
  "# Heading",
  "A paragraph with **bold**, *emphasis*, `code`, a [link](https://example.com) and ~~strike~~.",
  "- one\n- two\n\n1. first\n2. second",
  "> quoted",
  "```ts\nconst x = 1;\n```",
  "| a | b |\n| - | - |\n| 1 | 2 |",
].join("\n\n");

/**
 * Lexes, renders and sanitises a sample once, outside the cache. The first markdown a page renders costs
 * tens of milliseconds more than later ones (patterns compiled, code not yet optimised); done while the
 * page is idle, that cost no longer lands on the first words of a streamed answer.
 */
export function warmMarkdown() {
  for (const block of lexBlocks(WARM_SAMPLE)) sanitizeMarkdownHtml(blockHtml(block));
}
