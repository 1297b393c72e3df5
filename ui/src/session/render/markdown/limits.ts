// Limits that keep pathological input from freezing the view: past them text shows as plain text.

/** Text longer than this is shown plain (lexing alone would be a long task). */
export const MAX_MARKDOWN_CHARS = 200_000;
/** Inline content longer than this is shown without inline markup (inline lexing is superlinear). */
export const MAX_INLINE_CHARS = 16_000;
/** Lists and quotes nested deeper than this are shown plain (the lexer recurses per level). */
export const MAX_NESTING = 24;

const LIST_MARKER = /^(?:[-*+]|\d{1,9}[.)])(?:[ \t]+|$)/;

/** Deepest list/quote nesting any line opens: indentation of list markers, stacked markers and ">" signs. */
export function nestingDepth(text: string): number {
  let max = 0;
  let start = 0;
  while (start <= text.length) {
    let end = text.indexOf("\n", start);
    if (end < 0) end = text.length;
    let i = start;
    let depth = 0;
    let indent = 0;
    // Walk the line's prefix: blanks, quote signs and list markers, each marker one level deeper.
    while (i < end) {
      const c = text.charCodeAt(i);
      if (c === 32) {
        indent++;
        i++;
      } else if (c === 9) {
        indent += 4;
        i++;
      } else if (c === 62) {
        depth++;
        i++;
      } else {
        const m = LIST_MARKER.exec(text.slice(i, Math.min(end, i + 16)));
        if (!m) break;
        depth++;
        i += m[0].length;
      }
      if (depth > MAX_NESTING) return depth;
    }
    if (i < end) depth += Math.floor(indent / 2);
    if (depth > max) max = depth;
    start = end + 1;
  }
  return max;
}

/** Why the text should show as plain text, or null when markdown is safe to render. */
export function plainTextReason(text: string): "size" | "nesting" | null {
  if (text.length > MAX_MARKDOWN_CHARS) return "size";
  if (nestingDepth(text) > MAX_NESTING) return "nesting";
  return null;
}
