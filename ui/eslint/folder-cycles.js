// Feature folders (shell, engine, workbench, ...) must depend on each other one way only. A
// file-level cycle check misses a folder cycle whose files never close a loop (shell/Sidebar ->
// workbench/hook -> shell/chrome), so this rule looks at the folder graph of the whole tree.
import fs from "node:fs";
import path from "node:path";
import ts from "typescript";

const SOURCE = /\.(ts|tsx|js|jsx|mjs)$/;
const TEST = /\.test\.(ts|tsx|js|jsx|mjs)$/;
const APP = "(app)"; // files directly in src/: the entry, the router, the root component

function isSource(file) {
  return SOURCE.test(file) && !TEST.test(file) && !file.endsWith(".d.ts");
}

/** The top folder of a file under src, APP for src's own files, null outside src. */
function folderOf(srcDir, file) {
  const rel = path.relative(srcDir, file);
  if (!rel || rel.startsWith("..") || path.isAbsolute(rel)) return null;
  const parts = rel.split(path.sep);
  return parts.length === 1 ? APP : parts[0];
}

function relativeImports(text) {
  return ts
    .preProcessFile(text, true, true)
    .importedFiles.map((f) => f.fileName)
    .filter((name) => name.startsWith("."));
}

function walk(dir, out) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) walk(full, out);
    else if (isSource(full)) out.push(full);
  }
  return out;
}

/** Folder edges of the tree on disk, each with one file pair that makes it. */
function folderGraph(srcDir) {
  const edges = new Map();
  for (const file of walk(srcDir, [])) {
    const from = folderOf(srcDir, file);
    for (const spec of relativeImports(fs.readFileSync(file, "utf8"))) {
      const target = path.resolve(path.dirname(file), spec);
      const to = folderOf(srcDir, target);
      if (!to || to === from) continue;
      if (!edges.has(from)) edges.set(from, new Map());
      const out = edges.get(from);
      if (!out.has(to)) out.set(to, `${path.relative(srcDir, file)} -> ${spec}`);
    }
  }
  return edges;
}

/** A path of folder edges from `start` to `goal`, or null. */
function findPath(edges, start, goal) {
  const previous = new Map([[start, null]]);
  const queue = [start];
  while (queue.length > 0) {
    const node = queue.shift();
    if (node === goal) {
      const steps = [];
      for (let at = goal; previous.get(at) !== null; at = previous.get(at)) {
        const from = previous.get(at);
        steps.unshift(edges.get(from).get(at));
      }
      return steps;
    }
    for (const next of edges.get(node)?.keys() ?? []) {
      if (!previous.has(next)) {
        previous.set(next, node);
        queue.push(next);
      }
    }
  }
  return null;
}

let cached = null;

function graphFor(srcDir) {
  // One lint run reads the tree once; an editor session rereads it after a second.
  const now = Date.now();
  if (!cached || cached.srcDir !== srcDir || now - cached.at > 1000) {
    cached = { srcDir, at: now, edges: folderGraph(srcDir) };
  }
  return cached.edges;
}

const rule = {
  meta: {
    type: "problem",
    docs: { description: "Forbid imports that make two folders under src depend on each other." },
    schema: [
      {
        type: "object",
        properties: { srcDir: { type: "string" } },
        required: ["srcDir"],
        additionalProperties: false,
      },
    ],
    messages: {
      cycle: "`{{from}}` imports `{{to}}`, but `{{to}}` already depends on `{{from}}`: {{via}}.",
    },
  },
  create(context) {
    const srcDir = path.resolve(context.options[0].srcDir);
    const file = context.filename;
    const from = folderOf(srcDir, file);
    if (!from || !isSource(file)) return {};

    function check(node, spec) {
      if (typeof spec !== "string" || !spec.startsWith(".")) return;
      const to = folderOf(srcDir, path.resolve(path.dirname(file), spec));
      if (!to || to === from) return;
      const back = findPath(graphFor(srcDir), to, from);
      if (back) context.report({ node, messageId: "cycle", data: { from, to, via: back.join("; ") } });
    }

    return {
      ImportDeclaration: (node) => check(node, node.source.value),
      ExportNamedDeclaration: (node) => node.source && check(node, node.source.value),
      ExportAllDeclaration: (node) => check(node, node.source.value),
      ImportExpression: (node) => node.source.type === "Literal" && check(node, node.source.value),
    };
  },
};

export default { rules: { "no-folder-cycle": rule } };
