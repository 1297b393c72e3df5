// Math, loaded on first use together with its style sheet.
import { sanitizeStyledHtml } from "./sanitize";

type Katex = typeof import("katex").default;
let katex: Promise<Katex> | null = null;

function load(): Promise<Katex> {
  katex ??= Promise.all([import("katex"), import("katex/dist/katex.min.css")]).then(([mod]) => mod.default);
  return katex;
}

/** HTML of a TeX formula; errors show in place rather than throwing. */
export async function renderMath(tex: string, display: boolean): Promise<string | null> {
  try {
    const k = await load();
    return sanitizeStyledHtml(
      k.renderToString(tex, { displayMode: display, throwOnError: false, trust: false, strict: "ignore", maxExpand: 1000, maxSize: 50 }),
    );
  } catch {
    return null;
  }
}
