// Block lexing with marked, guarded against input that would make it freeze.
import { Lexer, Marked, type RendererExtension, type Token, type TokenizerExtension } from "marked";
import { isLocalPathText } from "../localRefs";
import { MAX_INLINE_CHARS, plainTextReason } from "./limits";

/** One top-level block: its source text, and its tokens (none when shown as plain text). */
export interface MarkdownBlock {
  raw: string;
  tokens: Token[] | null;
}

const escapeHtml = (text: string) => text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");

const mathBlock: TokenizerExtension & RendererExtension = {
  name: "mathBlock",
  level: "block",
  start: (src) => src.match(/^ {0,3}\$\$/m)?.index,
  tokenizer(src) {
    const m = /^ {0,3}\$\$([\s\S]+?)\$\$[ \t]*(?:\n+|$)/.exec(src);
    if (m) return { type: "mathBlock", raw: m[0], text: m[1].trim() };
    return undefined;
  },
  renderer: (t) => `<div class="md-math" data-display="block">${escapeHtml(String(t.text))}</div>`,
};

const mathInline: TokenizerExtension & RendererExtension = {
  name: "mathInline",
  level: "inline",
  start: (src) => {
    const i = src.indexOf("$");
    return i < 0 ? undefined : i;
  },
  tokenizer(src) {
    const m = /^\$(?![\s$])([^$\n]{1,400}?)(?<!\s)\$(?!\d)/.exec(src);
    if (m) return { type: "mathInline", raw: m[0], text: m[1] };
    return undefined;
  },
  renderer: (t) => `<span class="md-math">${escapeHtml(String(t.text))}</span>`,
};

/** The one marked instance: math tokens, code blocks with a header, local-path inline code. */
export const markdown = new Marked({ gfm: true, breaks: false });
markdown.use({
  extensions: [mathBlock, mathInline],
  renderer: {
    code({ text, lang }) {
      const language = (lang ?? "").trim().split(/\s+/)[0]?.toLowerCase() ?? "";
      if (language === "mermaid") return `<div class="md-mermaid">${escapeHtml(text)}</div>`;
      const label = language ? `<span class="md-code-lang">${escapeHtml(language)}</span>` : "<span></span>";
      return (
        `<div class="md-code"><div class="md-code-bar">${label}` +
        `<button type="button" class="md-code-copy" data-copy-code="" aria-label="复制代码">复制</button></div>` +
        `<pre><code${language ? ` class="language-${escapeHtml(language)}" data-lang="${escapeHtml(language)}"` : ""}>` +
        `${escapeHtml(text)}</code></pre></div>`
      );
    },
    codespan({ text }) {
      // marked has already escaped the code text.
      const plain = text
        .replace(/&lt;/g, "<")
        .replace(/&gt;/g, ">")
        .replace(/&quot;/g, '"')
        .replace(/&#39;/g, "'")
        .replace(/&amp;/g, "&");
      if (!isLocalPathText(plain)) return `<code>${text}</code>`;
      return `<code class="md-local-path" data-local-path="${escapeHtml(plain)}" role="button" tabindex="0" title="打开 ${escapeHtml(plain)}">${text}</code>`;
    },
  },
});

type Queued = { src: string; tokens: Token[] };

/** Lexes markdown into top-level blocks; inline runs too long for the inline lexer stay plain text. */
export function lexBlocks(src: string): MarkdownBlock[] {
  if (!src) return [];
  if (plainTextReason(src)) return [{ raw: src, tokens: null }];
  const lexer = new Lexer(markdown.defaults);
  const tokens = lexer.blockTokens(src, []);
  const queue = (lexer as unknown as { inlineQueue: Queued[] }).inlineQueue;
  for (const next of queue) {
    if (next.src.length > MAX_INLINE_CHARS) next.tokens.push({ type: "text", raw: next.src, text: next.src, escaped: false });
    else lexer.inlineTokens(next.src, next.tokens);
  }
  queue.length = 0;
  const links = (lexer.tokens as unknown as { links?: unknown }).links;
  return tokens.map((t) => ({ raw: t.raw, tokens: withLinks([t], links) }));
}

function withLinks(tokens: Token[], links: unknown): Token[] {
  (tokens as unknown as { links?: unknown }).links = links ?? {};
  return tokens;
}

/** HTML of a block's tokens, not yet sanitised. */
export function blockHtml(block: MarkdownBlock): string {
  if (!block.tokens) return `<p class="md-plain">${escapeHtml(block.raw)}</p>`;
  return markdown.parser(block.tokens);
}
