// Every piece of HTML the transcript shows passes through here.
import DOMPurify from "dompurify";

const FORBID_TAGS = [
  "style",
  "script",
  "iframe",
  "frame",
  "frameset",
  "object",
  "embed",
  "form",
  "link",
  "meta",
  "base",
  "audio",
  "video",
  "source",
  "track",
  "picture",
];
const WEB_LINK = /^(https?:|mailto:)/i;

let hooked = false;

function installHooks() {
  if (hooked) return;
  hooked = true;
  DOMPurify.addHook("afterSanitizeAttributes", (node) => {
    const el = node;
    if (el.tagName === "A") {
      const href = (el.getAttribute("href") ?? "").trim();
      // Scripts and data in links never run; anything else opens through the shell.
      if (/^(javascript|vbscript|data):/i.test(href)) el.removeAttribute("href");
      if (WEB_LINK.test(href)) {
        el.setAttribute("target", "_blank");
        el.setAttribute("rel", "noopener noreferrer");
      }
    }
    if (el.tagName === "INPUT") el.setAttribute("disabled", "");
    if (el.tagName === "IMG" && el.hasAttribute("src")) {
      // Images never load by being shown: a remote one waits for a click, anything else is dropped.
      const src = (el.getAttribute("src") ?? "").trim();
      el.removeAttribute("src");
      if (/^https?:/i.test(src)) {
        el.setAttribute("data-remote-src", src);
        el.setAttribute("class", "md-remote-image");
      }
    }
  });
}

// Tags markdown writes for plain prose, without attributes: HTML made only of these and text carries nothing to
// remove, so it skips the sanitiser's parse. A streamed paragraph is rendered again on every frame it grows.
const PLAIN_TAGS = new Set(
  ["p", "strong", "em", "del", "code", "ul", "ol", "li", "blockquote", "pre", "h1", "h2", "h3", "h4", "h5", "h6"]
    .flatMap((t) => [`<${t}>`, `</${t}>`])
    .concat(["<br>", "<br/>", "<br />", "<hr>", "<hr/>", "<hr />", '<p class="md-plain">']),
);

/** Whether the HTML is text and attribute-free prose tags only. */
export function isPlainProseHtml(html: string): boolean {
  for (const tag of html.matchAll(/<[^>]*>?/g)) if (!PLAIN_TAGS.has(tag[0])) return false;
  return true;
}

/** Markdown output: no scripts, handlers, styles, frames or inline images. */
export function sanitizeMarkdownHtml(html: string): string {
  if (isPlainProseHtml(html)) return html;
  installHooks();
  return DOMPurify.sanitize(html, {
    FORBID_TAGS,
    FORBID_ATTR: ["style", "srcset", "formaction", "background", "ping"],
    ALLOW_DATA_ATTR: true,
  });
}

/** Output of the highlighter and math renderer: inline styles kept, nothing else beyond markdown's rules. */
export function sanitizeStyledHtml(html: string): string {
  installHooks();
  return DOMPurify.sanitize(html, { FORBID_TAGS, ALLOW_DATA_ATTR: true });
}

/** Diagram SVG: SVG only, no scripts or foreign content. */
export function sanitizeSvg(svg: string): string {
  installHooks();
  return DOMPurify.sanitize(svg, { USE_PROFILES: { svg: true, svgFilters: true }, FORBID_TAGS: ["script", "foreignObject"] });
}
