// Code highlighting, loaded on first use: the highlighter core, the JS regex engine and only the grammars met.
import type { HighlighterCore } from "shiki/core";
import { sanitizeStyledHtml } from "./sanitize";

type Loader = () => Promise<unknown>;

const GRAMMARS: Record<string, Loader> = {
  javascript: () => import("shiki/langs/javascript.mjs"),
  typescript: () => import("shiki/langs/typescript.mjs"),
  tsx: () => import("shiki/langs/tsx.mjs"),
  jsx: () => import("shiki/langs/jsx.mjs"),
  json: () => import("shiki/langs/json.mjs"),
  bash: () => import("shiki/langs/bash.mjs"),
  python: () => import("shiki/langs/python.mjs"),
  rust: () => import("shiki/langs/rust.mjs"),
  go: () => import("shiki/langs/go.mjs"),
  java: () => import("shiki/langs/java.mjs"),
  c: () => import("shiki/langs/c.mjs"),
  cpp: () => import("shiki/langs/cpp.mjs"),
  csharp: () => import("shiki/langs/csharp.mjs"),
  css: () => import("shiki/langs/css.mjs"),
  scss: () => import("shiki/langs/scss.mjs"),
  html: () => import("shiki/langs/html.mjs"),
  xml: () => import("shiki/langs/xml.mjs"),
  yaml: () => import("shiki/langs/yaml.mjs"),
  toml: () => import("shiki/langs/toml.mjs"),
  ini: () => import("shiki/langs/ini.mjs"),
  sql: () => import("shiki/langs/sql.mjs"),
  markdown: () => import("shiki/langs/markdown.mjs"),
  diff: () => import("shiki/langs/diff.mjs"),
  ruby: () => import("shiki/langs/ruby.mjs"),
  php: () => import("shiki/langs/php.mjs"),
  swift: () => import("shiki/langs/swift.mjs"),
  kotlin: () => import("shiki/langs/kotlin.mjs"),
  dockerfile: () => import("shiki/langs/dockerfile.mjs"),
  lua: () => import("shiki/langs/lua.mjs"),
  vue: () => import("shiki/langs/vue.mjs"),
};

const ALIASES: Record<string, string> = {
  js: "javascript",
  mjs: "javascript",
  cjs: "javascript",
  ts: "typescript",
  mts: "typescript",
  sh: "bash",
  shell: "bash",
  shellscript: "bash",
  zsh: "bash",
  console: "bash",
  py: "python",
  rs: "rust",
  golang: "go",
  "c++": "cpp",
  hpp: "cpp",
  h: "c",
  cs: "csharp",
  yml: "yaml",
  md: "markdown",
  patch: "diff",
  rb: "ruby",
  kt: "kotlin",
  docker: "dockerfile",
  htm: "html",
  svg: "xml",
  jsonc: "json",
  json5: "json",
};

/** The grammar for a fence's language, or null when none is bundled. */
export function grammarFor(language: string): string | null {
  const name = language.trim().toLowerCase();
  const resolved = ALIASES[name] ?? name;
  return resolved in GRAMMARS ? resolved : null;
}

let highlighter: Promise<HighlighterCore> | null = null;
const loaded = new Map<string, Promise<void>>();

function core(): Promise<HighlighterCore> {
  highlighter ??= (async () => {
    const [{ createHighlighterCore }, { createJavaScriptRegexEngine }] = await Promise.all([
      import("shiki/core"),
      import("shiki/engine/javascript"),
    ]);
    return createHighlighterCore({
      themes: [import("shiki/themes/github-light.mjs"), import("shiki/themes/github-dark.mjs")],
      langs: [],
      engine: createJavaScriptRegexEngine(),
    });
  })();
  return highlighter;
}

/** Highlighted HTML of the code, or null when the language has no grammar or loading failed. */
export async function highlightCode(code: string, language: string): Promise<string | null> {
  const grammar = grammarFor(language);
  if (!grammar) return null;
  try {
    const hl = await core();
    let ready = loaded.get(grammar);
    if (!ready) {
      ready = GRAMMARS[grammar]().then((mod) => hl.loadLanguage((mod as { default: never }).default));
      loaded.set(grammar, ready);
    }
    await ready;
    const html = hl.codeToHtml(code, {
      lang: grammar,
      themes: { light: "github-light", dark: "github-dark" },
      defaultColor: "light",
    });
    return sanitizeStyledHtml(html);
  } catch {
    return null;
  }
}
