// Work done on a rendered block after it is in the page: remote-image placeholders at once, then
// highlighting, math and diagrams (each loaded on first use) once the block has stopped changing.
import { renderDiagram } from "./diagram";
import { highlightCode } from "./highlight";
import { renderMath } from "./math";

function replaceWithHtml(el: Element, html: string) {
  const template = el.ownerDocument.createElement("template");
  template.innerHTML = html;
  el.replaceWith(template.content);
}

/** Remote images become a button that loads the image when clicked. */
export function placeRemoteImages(root: HTMLElement) {
  for (const img of Array.from(root.querySelectorAll("img.md-remote-image"))) {
    const src = img.getAttribute("data-remote-src") ?? "";
    const alt = img.getAttribute("alt") ?? "";
    const button = root.ownerDocument.createElement("button");
    button.type = "button";
    button.className = "md-remote-image-load";
    button.setAttribute("data-remote-src", src);
    button.textContent = alt ? `加载图片：${alt}` : "加载图片";
    button.title = src;
    img.replaceWith(button);
  }
}

/** Loads a remote image in place of its button. */
export function loadRemoteImage(button: HTMLElement) {
  const src = button.getAttribute("data-remote-src") ?? "";
  if (!/^https?:/i.test(src)) return;
  const img = button.ownerDocument.createElement("img");
  img.src = src;
  img.alt = (button.textContent ?? "").replace(/^加载图片：?/, "");
  img.referrerPolicy = "no-referrer";
  img.loading = "lazy";
  button.replaceWith(img);
}

function isDark(root: HTMLElement): boolean {
  return !!root.ownerDocument.documentElement?.classList.contains("dark");
}

/** Highlights code, typesets math and draws diagrams; stale results (the block changed) are dropped. */
export function enhanceSettled(root: HTMLElement, isCurrent: () => boolean) {
  for (const code of Array.from(root.querySelectorAll<HTMLElement>("pre > code[data-lang]"))) {
    const source = code.textContent ?? "";
    void highlightCode(source, code.getAttribute("data-lang") ?? "").then((html) => {
      const pre = code.parentElement;
      if (!html || !pre || !isCurrent() || !pre.isConnected || code.textContent !== source) return;
      replaceWithHtml(pre, html);
    });
  }
  for (const math of Array.from(root.querySelectorAll<HTMLElement>(".md-math:not([data-done])"))) {
    const tex = math.textContent ?? "";
    void renderMath(tex, math.getAttribute("data-display") === "block").then((html) => {
      if (!html || !isCurrent() || !math.isConnected) return;
      math.innerHTML = html;
      math.setAttribute("data-done", "");
    });
  }
  for (const diagram of Array.from(root.querySelectorAll<HTMLElement>(".md-mermaid:not([data-done])"))) {
    const source = diagram.textContent ?? "";
    void renderDiagram(source, isDark(root)).then((svg) => {
      if (!svg || !isCurrent() || !diagram.isConnected) return;
      diagram.innerHTML = svg;
      diagram.setAttribute("data-done", "");
      diagram.setAttribute("role", "img");
      diagram.setAttribute("aria-label", "图表");
    });
  }
}
