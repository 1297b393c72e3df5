// PROFILE=1: a CPU profile of Lanterna's page around the stream, to tell where its long tasks come from.
// The profile is written to /tmp (open it in the browser's developer tools); the stretches of the main thread
// busy over 50 ms without a pause are printed with the functions that spent the most time in them. With the
// interface built with source maps (`npx vite build --sourcemap hidden`), names and places come from ui/src.
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const ui = join(dirname(fileURLToPath(import.meta.url)), "../../ui");
const BUSY_MS = 50;
const TOP = 8;

export async function startProfile(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 500 });
  await cdp.send("Profiler.start");
  return cdp;
}

/** Where a sample's function comes from: its source place when the chunk's map is there, else the chunk's. */
function placer() {
  let traceMapping = null;
  try {
    traceMapping = createRequire(join(ui, "package.json"))("@jridgewell/trace-mapping");
  } catch {
    // Without it the chunk's own names and places are printed.
  }
  const maps = new Map();
  const mapOf = (url) => {
    const file = url.match(/\/(assets\/[^/?#]+\.js)/)?.[1];
    if (!file || !traceMapping) return null;
    if (!maps.has(file)) {
      const path = join(ui, "dist", `${file}.map`);
      maps.set(file, existsSync(path) ? new traceMapping.TraceMap(readFileSync(path, "utf8")) : null);
    }
    return maps.get(file);
  };
  return ({ functionName, url, lineNumber, columnNumber }) => {
    if (!url) return functionName || "(anonymous)";
    const map = mapOf(url);
    const chunk = url.replace(/^.*\//, "");
    if (map) {
      const at = traceMapping.originalPositionFor(map, { line: lineNumber + 1, column: columnNumber });
      if (at.source) return `${at.name ?? (functionName || "(anonymous)")} ${at.source.replace(/^(\.\.\/)+/, "")}:${at.line}`;
    }
    return `${functionName || "(anonymous)"} ${chunk}:${lineNumber + 1}:${columnNumber + 1}`;
  };
}

/** Stops the profile, writes it to /tmp/chat-bench-<name>.cpuprofile and prints its busy stretches. */
export async function stopProfile(cdp, name) {
  const { profile } = await cdp.send("Profiler.stop");
  await cdp.detach().catch(() => {});
  const path = `/tmp/chat-bench-${name}.cpuprofile`;
  writeFileSync(path, JSON.stringify(profile));
  const place = placer();
  const nodes = new Map(profile.nodes.map((n) => [n.id, n]));
  const label = new Map();
  const labelOf = (id) => {
    if (!label.has(id)) label.set(id, place(nodes.get(id).callFrame));
    return label.get(id);
  };
  const parent = new Map();
  for (const n of profile.nodes) for (const c of n.children ?? []) parent.set(c, n.id);
  // The nearest caller from the interface's own code (ui/src), for time spent inside libraries.
  const own = new Map();
  const ownOf = (id) => {
    if (!own.has(id)) {
      let at = id;
      while (at !== undefined && !/^\S+ src\//.test(labelOf(at))) at = parent.get(at);
      own.set(id, at === undefined ? "(no own caller)" : labelOf(at));
    }
    return own.get(id);
  };
  // Busy stretches: runs of samples that are not idle time.
  const stretches = [];
  let run = null;
  let t = profile.startTime;
  profile.samples.forEach((id, i) => {
    const dt = (profile.timeDeltas[i + 1] ?? 0) / 1000;
    const idle = nodes.get(id).callFrame.functionName === "(idle)";
    if (idle) {
      if (run) stretches.push(run);
      run = null;
    } else {
      run ??= { start: (t - profile.startTime) / 1000, ms: 0, self: new Map(), own: new Map() };
      run.ms += dt;
      const key = labelOf(id);
      run.self.set(key, (run.self.get(key) ?? 0) + dt);
      const caller = ownOf(id);
      run.own.set(caller, (run.own.get(caller) ?? 0) + dt);
    }
    t += dt * 1000;
  });
  if (run) stretches.push(run);
  const long = stretches.filter((s) => s.ms > BUSY_MS);
  const top = (self, n) => [...self].sort((a, b) => b[1] - a[1]).slice(0, n);
  const total = new Map();
  console.log(`\nprofile of ${name}: ${path}; ${long.length} stretches busy over ${BUSY_MS} ms`);
  for (const s of long) {
    console.log(`  at ${s.start.toFixed(0)} ms, busy ${s.ms.toFixed(0)} ms:`);
    for (const [fn, ms] of top(s.self, TOP)) console.log(`    ${ms.toFixed(1).padStart(7)} ms  ${fn}`);
    console.log("    by nearest own caller:");
    for (const [fn, ms] of top(s.own, TOP / 2)) console.log(`    ${ms.toFixed(1).padStart(7)} ms  ${fn}`);
    for (const [fn, ms] of s.self) total.set(fn, (total.get(fn) ?? 0) + ms);
  }
  if (long.length > 1) {
    console.log("  all of them together:");
    for (const [fn, ms] of top(total, TOP * 2)) console.log(`    ${ms.toFixed(1).padStart(7)} ms  ${fn}`);
  }
}
