// Diagrams, loaded on first use only when a mermaid fence appears; rendered in strict mode.
import { sanitizeSvg } from "./sanitize";

type Mermaid = typeof import("mermaid").default;
let mermaid: Promise<Mermaid> | null = null;
let counter = 0;

function load(dark: boolean): Promise<Mermaid> {
  mermaid ??= import("mermaid").then((mod) => {
    mod.default.initialize({ startOnLoad: false, securityLevel: "strict", theme: dark ? "dark" : "default", htmlLabels: false });
    return mod.default;
  });
  return mermaid;
}

/** SVG markup of the diagram, or null when it does not parse. */
export async function renderDiagram(source: string, dark: boolean): Promise<string | null> {
  try {
    const m = await load(dark);
    const { svg } = await m.render(`lt-mermaid-${++counter}`, source);
    return sanitizeSvg(svg);
  } catch {
    return null;
  }
}
