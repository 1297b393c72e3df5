// Prints the gzip size of the JavaScript the page loads before first render:
// the entry chunk named in dist/index.html plus every chunk it statically imports.
import { readFileSync, existsSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";

const dist = resolve(dirname(fileURLToPath(import.meta.url)), "..", "dist");
const indexPath = join(dist, "index.html");
if (!existsSync(indexPath)) {
  console.error("dist/index.html not found: run `npm run build` first");
  process.exit(1);
}
const html = readFileSync(indexPath, "utf8");
const entries = [...html.matchAll(/<script[^>]*type="module"[^>]*src="([^"]+)"/g)].map((m) => m[1]);
const preloads = [...html.matchAll(/<link[^>]*rel="modulepreload"[^>]*href="([^"]+)"/g)].map((m) => m[1]);

const seen = new Set();
const queue = [...entries, ...preloads].map((p) => resolve(dist, p));
while (queue.length) {
  const file = queue.shift();
  if (seen.has(file)) continue;
  seen.add(file);
  const code = readFileSync(file, "utf8");
  // Static imports only: `import ... from "./x.js"` and bare `import "./x.js"`; dynamic import() is lazy.
  for (const m of code.matchAll(/(?:^|[;}\s])import\s*(?:[\w*{}\s,$]+from\s*)?["']([^"']+\.js)["']/g)) {
    queue.push(resolve(dirname(file), m[1]));
  }
}

let raw = 0;
let gz = 0;
for (const file of seen) {
  const buf = readFileSync(file);
  raw += buf.length;
  const g = gzipSync(buf, { level: 9 }).length;
  gz += g;
  console.log(`${file.slice(dist.length + 1)}\t${(buf.length / 1024).toFixed(1)} KB\tgzip ${(g / 1024).toFixed(1)} KB`);
}
console.log(`initial JS: ${seen.size} file(s), ${(raw / 1024).toFixed(1)} KB raw, ${(gz / 1024).toFixed(1)} KB gzip (budget 250 KB)`);
