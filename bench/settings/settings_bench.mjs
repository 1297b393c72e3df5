// The workspace's settings sections with large lists, in headless Chromium against `lanterna serve`, its real
// quillion-server and the real engine: SKILLS skills (files in the project), MCP servers (disabled entries of the
// project's configuration, so the engine connects none) and JOBS scheduled jobs (made through the server's API).
// Per section: the first rows after its data arrived (the page's own marks), the longest main-thread block while
// it opens, and the frame p95 while its list scrolls. Then the initial JavaScript, gzipped. Nothing is asserted.
// Usage: LANTERNA_BIN=build/lanterna LANTERNA_TEST_ENGINE=/path/to/opencode node bench/settings/settings_bench.mjs
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { signedInToken, startAccounts, storeAccountToken } from "../../e2e/lib/accounts.mjs";
import { launchContext } from "../../e2e/lib/browser.mjs";
import { engineOnPath, writeProject } from "../../e2e/lib/engine.mjs";
import { startModel } from "../../e2e/lib/model.mjs";
import { ipc, removeTree, startServe } from "../../e2e/lib/serve.mjs";

const SKILLS = Number(process.env.SKILLS ?? 2000);
const MCP = Number(process.env.MCP ?? 200);
const JOBS = Number(process.env.JOBS ?? 500);
const RUNS = Number(process.env.RUNS ?? 20);
const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, "..", "..");
const probe = readFileSync(join(here, "..", "chat", "page_probe.js"), "utf8");
const log = (...a) => console.error(`[settings bench ${process.uptime().toFixed(0)}s]`, ...a);

function quantile(values, q) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))];
}

const fmt = (v) => (Number.isFinite(v) ? `${v.toFixed(1)} ms` : "n/a");

function seedProject(dir, modelUrl) {
  const mcp = {};
  for (let i = 0; i < MCP; i++) mcp[`bench-mcp-${String(i).padStart(3, "0")}`] = { type: "remote", url: `http://127.0.0.1:9/mcp/${i}`, enabled: false };
  writeProject(dir, modelUrl, { config: { mcp } });
  for (let i = 0; i < SKILLS; i++) {
    const name = `bench-skill-${String(i).padStart(4, "0")}`;
    mkdirSync(join(dir, ".opencode", "skills", name), { recursive: true });
    writeFileSync(
      join(dir, ".opencode", "skills", name, "SKILL.md"),
      `---\nname: ${name}\ndescription: Benchmark skill number ${i}, with a description of ordinary length.\n---\n\nDo task ${i}.\n`,
    );
  }
}

async function serverApi(server, dir) {
  const info = (await ipc(server, "quillion_server_info")).body;
  const auth = { Authorization: `Bearer ${info.clientToken}` };
  const list = await (await fetch(`${info.baseUrl}/workspaces`, { headers: auth })).json();
  const id = list.items.find((w) => (w.directory ?? w.path ?? w.opencode?.directory) === dir)?.id ?? list.items[0]?.id;
  return (method, path, body) =>
    fetch(`${info.baseUrl}/workspace/${id}/${path}`, {
      method,
      headers: { ...auth, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
}

async function seedJobs(call) {
  let next = 0;
  const worker = async () => {
    while (next < JOBS) {
      const i = next++;
      const res = await call("POST", "scheduler/jobs", {
        name: `lanterna-job-${1700000000000 + i}`,
        schedule: i % 3 === 0 ? "0 */6 * * *" : `${i % 60} ${i % 24} * * 1,2,3,4,5`,
        description: `Benchmark job ${i}`,
        prompt: `Benchmark prompt ${i}.`,
        run: { prompt: `Benchmark prompt ${i}.`, title: `Bench job ${i}` },
      });
      if (!res.ok) throw new Error(`job ${i}: ${res.status} ${await res.text()}`);
    }
  };
  await Promise.all(Array.from({ length: 8 }, worker));
}

/**
 * RUNS past runs per job, as the timer's runner leaves them beside each job file (`runs/<slug>.jsonl`); the server
 * takes them into its history when the runs or the status are next read, as it would after a month of timers.
 */
function seedRuns(homeRoot) {
  const files = readdirSync(homeRoot, { recursive: true }).filter((f) => /(^|\/)jobs\/lanterna-job-\d+\.json$/.test(f));
  if (files.length < JOBS) throw new Error(`found ${files.length} job files of ${JOBS} under ${homeRoot}`);
  const day = 86_400_000;
  for (const file of files) {
    const slug = file.split("/").pop().replace(/\.json$/, "");
    const scope = join(homeRoot, dirname(dirname(file)));
    mkdirSync(join(scope, "runs"), { recursive: true });
    const lines = [];
    for (let r = 0; r < RUNS; r++) {
      const started = Date.now() - (RUNS - r) * day;
      const failed = r % 7 === 3;
      lines.push(
        JSON.stringify({
          runId: `${slug}-run-${r}`,
          source: "schedule",
          status: failed ? "failed" : "success",
          startedAt: new Date(started).toISOString(),
          finishedAt: new Date(started + 42_000).toISOString(),
          exitCode: failed ? 1 : 0,
          error: failed ? "the model did not answer" : null,
        }),
      );
    }
    writeFileSync(join(scope, "runs", `${slug}.jsonl`), lines.join("\n") + "\n");
  }
  return files.length;
}

/** Opens a section through the navigation (from another one) and takes its figures. */
async function measureSection(page, section, listLabel) {
  const nav = (name) => page.getByRole("navigation", { name: "设置分区" }).locator(`a[href$="/settings/${name}"]`);
  await nav("recovery").click();
  await page.locator('[data-section="recovery"]').first().waitFor({ timeout: 30000 });
  await page.evaluate(() => performance.clearMarks());
  const t0 = await page.evaluate(() => performance.now());
  await nav(section).click();
  const list = page.locator(`[data-virtual-list][aria-label="${listLabel}"]`);
  await list.waitFor({ timeout: 120000 });
  await page.waitForFunction((l) => performance.getEntriesByName(`lanterna:settings-rows:${l}`).length > 0, listLabel, { timeout: 30000 });
  await page.waitForTimeout(500);
  const opened = await page.evaluate(
    ({ l, from }) => {
      const rows = performance.getEntriesByName(`lanterna:settings-rows:${l}`)[0]?.startTime;
      const data = performance.getEntriesByType("mark").filter((m) => m.name.startsWith("lanterna:settings-data:") && m.startTime <= rows);
      const b = window.__bench;
      const tasks = (b.longtasks ?? []).filter(([s, d]) => s + d >= from && s <= rows + 500).map(([, d]) => d);
      const stalls = b.stalls.filter(([s, d]) => s + d >= from && s <= rows + 500).map(([, d]) => d);
      return {
        rowsAfterData: data.length ? rows - data[data.length - 1].startTime : NaN,
        clickToRows: rows - from,
        longestBlock: tasks.length ? Math.max(...tasks) : 0,
        longestStall: stalls.length ? Math.max(...stalls) : 0,
        rows: document.querySelectorAll(`[aria-label="${l}"] [role="listitem"]`).length,
      };
    },
    { l: listLabel, from: t0 },
  );
  // Scrolling: the wheel over the list, top to bottom, in steps a person's wheel makes.
  await list.hover();
  const s0 = await page.evaluate(() => performance.now());
  for (let i = 0; i < 60; i++) {
    await page.mouse.wheel(0, 400);
    await page.waitForTimeout(16);
  }
  await page.waitForTimeout(200);
  const scrolled = await page.evaluate((from) => {
    const frames = window.__bench.frames.filter((t) => t >= from);
    return frames.slice(1).map((t, i) => t - frames[i]);
  }, s0);
  return { ...opened, frameP95: quantile(scrolled, 0.95), frames: scrolled.length };
}

async function main() {
  const binRoot = mkdtempSync(join(tmpdir(), "lanterna-bench-engine-"));
  const model = await startModel();
  const accounts = await startAccounts();
  const token = await signedInToken(accounts);
  const server = await startServe({ env: { ...engineOnPath(binRoot), LANTERNA_ACCOUNT_ORIGIN: accounts.origin } });
  let browser;
  try {
    const dir = join(server.home.root, "projects", "bench");
    log(`seeding ${SKILLS} skills and ${MCP} MCP servers`);
    seedProject(dir, model.baseURL);
    const created = await ipc(server, "workspace_create", { folderPath: dir, name: "Bench", preset: "minimal" });
    if (created.status !== 200) throw new Error(`workspace_create: ${JSON.stringify(created.body)}`);
    // The interface starts the selected workspace's engine.
    browser = await launchContext();
    await browser.context.addInitScript(storeAccountToken, token);
    await browser.context.addInitScript(probe);
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1180, height: 820 });
    await page.goto(`${server.origin}#token=${server.token}`);
    await page.waitForFunction(() => document.documentElement.dataset.lanternaReady === "1", null, { timeout: 30000 });
    for (let waited = 0; !(await ipc(server, "engine_info")).body.running; waited += 250) {
      if (waited > 120000) throw new Error("the engine did not start");
      await new Promise((r) => setTimeout(r, 250));
    }
    log(`seeding ${JOBS} jobs`);
    await seedJobs(await serverApi(server, dir));
    log(`seeded ${seedRuns(server.home.root) * RUNS} runs`);
    await page.goto(`${server.origin}settings/recovery`);
    await page.waitForFunction(() => document.documentElement.dataset.lanternaReady === "1", null, { timeout: 30000 });

    const results = [];
    for (const [section, label, what] of [
      ["skills", "工作区技能", `${SKILLS} skills`],
      ["extensions", "工作区 MCP", `${MCP} MCP servers`],
      ["automations", "自动化", `${JOBS} jobs × ${RUNS} runs`],
    ]) {
      log(`measuring ${section}`);
      results.push({ section, what, ...(await measureSection(page, section, label)) });
    }

    console.log(`\nSettings sections (${new Date().toISOString()}, targets: rows ≤ 100 ms after data, frame p95 ≤ 17 ms, block < 50 ms)`);
    console.log("section       data                 rows after data  click to rows  longest block  longest stall  scroll frame p95  rows mounted");
    for (const r of results)
      console.log(
        `${r.section.padEnd(13)} ${r.what.padEnd(20)} ${fmt(r.rowsAfterData).padStart(15)}  ${fmt(r.clickToRows).padStart(13)}  ${fmt(r.longestBlock).padStart(13)}  ${fmt(r.longestStall).padStart(13)}  ${fmt(r.frameP95).padStart(16)}  ${String(r.rows).padStart(12)}`,
      );
    console.log("\nInitial JavaScript (target < 250 KB gzipped):");
    console.log(execFileSync("node", [join(root, "ui", "scripts", "size.mjs")], { encoding: "utf8" }).trim());
  } finally {
    await browser?.context.close();
    await server.stop();
    await accounts.stop();
    await model.close();
    removeTree(binRoot);
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
