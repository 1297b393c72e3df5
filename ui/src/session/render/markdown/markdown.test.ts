import "../testing/happyDomNodeName";
import { describe, expect, it } from "vitest";
import { IncrementalBlocks } from "./incremental";
import { lexBlocks, type MarkdownBlock } from "./lexer";
import { MAX_NESTING, nestingDepth, plainTextReason } from "./limits";
import { clearRenderCache, renderBlockHtml } from "./render";
import { isPlainProseHtml, sanitizeMarkdownHtml } from "./sanitize";

function html(src: string): string {
  return lexBlocks(src).map(renderBlockHtml).join("");
}

function dom(src: string): HTMLElement {
  const div = document.createElement("div");
  div.innerHTML = html(src);
  return div;
}

describe("markdown safety", () => {
  it.each([
    ["script tag", "<script>window.hacked = 1</script>hi", (d: HTMLElement) => d.querySelector("script") === null],
    ["event handler", '<img src="x" onerror="alert(1)">', (d: HTMLElement) => !d.innerHTML.includes("onerror")],
    ["handler on any element", '<div onclick="alert(1)">x</div>', (d: HTMLElement) => !d.innerHTML.includes("onclick")],
    ["javascript link", "[click](javascript:alert(1))", (d: HTMLElement) => !d.innerHTML.toLowerCase().includes("javascript:")],
    ["data link", "[x](data:text/html;base64,PHNjcmlwdD4=)", (d: HTMLElement) => !d.innerHTML.includes("data:text/html")],
    ["iframe", '<iframe srcdoc="<b>x</b>"></iframe><frame>', (d: HTMLElement) => d.querySelector("iframe") === null],
    ["style tag", "<style>body{display:none}</style>", (d: HTMLElement) => d.querySelector("style") === null],
    ["inline style", '<span style="position:fixed">x</span>', (d: HTMLElement) => !d.innerHTML.includes("position:fixed")],
    ["data image in markdown", "![x](data:image/png;base64,AAAA)", (d: HTMLElement) => !d.innerHTML.includes("data:image")],
  ])("%s is neutralised", (_name, src, check) => {
    expect(check(dom(src))).toBe(true);
  });

  it("does not load remote images until asked", () => {
    const d = dom("![chart](https://example.com/chart.png)\n\n<img src='http://example.com/p.gif'>");
    const imgs = Array.from(d.querySelectorAll("img"));
    expect(imgs).toHaveLength(2);
    expect(imgs.every((img) => !img.hasAttribute("src"))).toBe(true);
    expect(imgs.map((img) => img.getAttribute("data-remote-src"))).toEqual(["https://example.com/chart.png", "http://example.com/p.gif"]);
  });

  it("web links open in a new context without an opener", () => {
    const a = dom("[site](https://example.com)").querySelector("a")!;
    expect(a.getAttribute("rel")).toBe("noopener noreferrer");
    expect(a.getAttribute("href")).toBe("https://example.com");
  });

  it("marks inline code that names a local path as a local reference", () => {
    const d = dom("See `/repo/src/app.ts:12` and `npm test` and `~/notes.md`.");
    expect(Array.from(d.querySelectorAll("[data-local-path]")).map((c) => c.getAttribute("data-local-path"))).toEqual([
      "/repo/src/app.ts:12",
      "~/notes.md",
    ]);
  });

  it("renders code fences with a copy button and a language, mermaid and math as placeholders", () => {
    const d = dom("```ts\nconst a = 1 < 2;\n```\n\n```mermaid\ngraph TD; A-->B\n```\n\n$$\nx^2\n$$\n\nInline $a+b$ costs $5 and $10.");
    expect(d.querySelector("pre code")?.getAttribute("data-lang")).toBe("ts");
    expect(d.querySelector("pre code")?.textContent).toBe("const a = 1 < 2;");
    expect(d.querySelector("[data-copy-code]")?.getAttribute("aria-label")).toBe("复制代码");
    expect(d.querySelector(".md-mermaid")?.textContent).toContain("graph TD");
    expect(Array.from(d.querySelectorAll(".md-math")).map((m) => m.textContent)).toEqual(["x^2", "a+b"]);
  });
});

describe("input that would freeze the renderer", () => {
  const timed = (fn: () => unknown) => {
    const t = performance.now();
    fn();
    return performance.now() - t;
  };

  it("returns on a 1 MB single line of markup", () => {
    const line = "**a _b `c [d](e ".repeat(65_536).slice(0, 1_048_576);
    let out = "";
    const ms = timed(() => (out = html(line)));
    expect(out.length).toBeGreaterThan(1_000_000);
    // Generous bound: the point is that it returns rather than running for minutes.
    expect(ms).toBeLessThan(10_000);
  });

  it("returns on a long paragraph of pathological inline markup under the size limit", () => {
    const text = "**a _b `c\n".repeat(15_000);
    expect(plainTextReason(text)).toBeNull();
    const ms = timed(() => html(text));
    expect(ms).toBeLessThan(10_000);
  });

  it.each([
    ["indented lists", Array.from({ length: 10_000 }, (_, i) => `${" ".repeat(Math.min(i, 400) * 2)}- x`).join("\n")],
    ["stacked list markers", `${"- ".repeat(10_000)}x`],
    ["stacked quotes", `${">".repeat(10_000)} x`],
  ])("shows 10,000 nested %s as plain text", (_name, text) => {
    expect(nestingDepth(text)).toBeGreaterThan(MAX_NESTING);
    let blocks: MarkdownBlock[] = [];
    const ms = timed(() => (blocks = lexBlocks(text)));
    expect(blocks).toEqual([{ raw: text, tokens: null }]);
    expect(renderBlockHtml(blocks[0])).toContain("md-plain");
    expect(ms).toBeLessThan(5_000);
  });

  it("keeps ordinary nesting as markdown", () => {
    expect(nestingDepth("- a\n  - b\n    - c\n> q\n> > qq")).toBeLessThanOrEqual(4);
    expect(lexBlocks("- a\n  - b")[0].tokens).not.toBeNull();
  });
});

describe("incremental lexing", () => {
  function counting() {
    const inputs: string[] = [];
    const lexer = new IncrementalBlocks((src) => {
      inputs.push(src);
      return lexBlocks(src);
    });
    return { lexer, inputs };
  }

  it("re-lexes only from the last block while the text grows", () => {
    const { lexer, inputs } = counting();
    let text = "# Title\n\nFirst paragraph.\n\n";
    for (let i = 0; i < 50; i++) text += `Paragraph ${i} with some words.\n\n`;
    const first = lexer.update(text);
    const grown = lexer.update(`${text}Streaming tail`);
    const more = lexer.update(`${text}Streaming tail grows`);
    expect(inputs).toHaveLength(3);
    expect(inputs[0]).toBe(text);
    // The tail lexes only the last paragraph onward, not the whole text.
    expect(inputs[1].length).toBeLessThan(60);
    expect(inputs[2].length).toBeLessThan(60);
    expect(grown.slice(0, 10)).toEqual(first.slice(0, 10));
    expect(grown[0]).toBe(first[0]);
    expect(more.map((b) => b.raw).join("")).toBe(`${text}Streaming tail grows`);
  });

  it("gives the same blocks as lexing the whole text", () => {
    const full = "Intro\n\n- one\n- two\n\n```js\nlet a = 1;\n\nlet b = 2;\n```\n\nSetext\n===\n\n| a | b |\n|---|---|\n| 1 | 2 |\n";
    const { lexer } = counting();
    for (let i = 1; i <= full.length; i += 3) lexer.update(full.slice(0, i));
    const last = lexer.update(full);
    const expected = lexBlocks(full);
    expect(last.map((b) => b.raw)).toEqual(expected.map((b) => b.raw));
    clearRenderCache();
    expect(last.map(renderBlockHtml).join("")).toBe(expected.map(renderBlockHtml).join(""));
  });

  it("starts over when the text is replaced rather than extended", () => {
    const { lexer, inputs } = counting();
    lexer.update("alpha\n\nbeta");
    lexer.update("gamma");
    expect(inputs).toEqual(["alpha\n\nbeta", "gamma"]);
  });

  it("renders each block once however often it is asked", () => {
    clearRenderCache();
    const block = lexBlocks("**bold** text")[0];
    const a = renderBlockHtml(block);
    const b = renderBlockHtml({ ...block });
    expect(b).toBe(a);
  });
});

describe("prose that skips the sanitiser", () => {
  it.each([
    ["a paragraph", "<p>Hello &amp; welcome, a &lt; b</p>\n", true],
    ["emphasis, code and lists", "<ul>\n<li><strong>a</strong> <em>b</em> <code>c</code></li>\n</ul>\n", true],
    ["a plain-text block", '<p class="md-plain">long text</p>', true],
    ["line breaks and rules", "<p>a<br>b</p><hr>", true],
    ["an attribute on a prose tag", '<p onclick="x()">a</p>', false],
    ["another class", '<p class="md-plain" onclick="x()">a</p>', false],
    ["a tag outside the list", "<p><img src=x></p>", false],
    ["an upper-case tag", "<P>a</P>", false],
    ["a tag left open at the end", "<p>a <img src=x onerror=alert(1)", false],
    ["a comment", "<p>a<!-- x --></p>", false],
    ["a link", '<p><a href="https://example.com">x</a></p>', false],
  ])("%s", (_name, input, plain) => {
    expect(isPlainProseHtml(input)).toBe(plain);
  });

  it("leaves prose as it is and still cleans anything else", () => {
    const prose = "<p>Qzfirst w1 w2 <strong>w3</strong></p>\n";
    expect(sanitizeMarkdownHtml(prose)).toBe(prose);
    expect(sanitizeMarkdownHtml('<p onclick="x()">a</p>')).toBe("<p>a</p>");
  });
});
