// HTML of markdown blocks, memoised by source so a block renders once however often its message changes.
import { blockHtml, type MarkdownBlock } from "./lexer";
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
