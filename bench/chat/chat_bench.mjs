// The chat in headless Chromium, Lanterna (`lanterna serve`) against the engine's own web interface
// (`opencode web`), in one run: the same engine binary, the same engine data and the same scripted model.
//   stream   one answer of TOKENS tokens at RATE tokens/s: first token rendered after Enter (and after its
//            delta reached the page), the stream's stretch against the ideal TOKENS/RATE, frame p95 and
//            frames over 33 ms, long tasks; and the first word stage by stage (the page's "lanterna:*" marks
//            of a send, the scripted model's request and first-token times, the engine's own event stream);
//   window   the same stream also in Lanterna's own window (WebKitGTK under Xvfb; needs a GUI build), in a
//            third column beside the two headless ones of the same run;
//   history  a session of HISTORY earlier messages: time to open it and the main thread's blocking meanwhile;
//   sessions SESSIONS sessions in the workspace: page start to the newest and to the oldest title rendered;
//            then a warm start: Lanterna's process stopped and started again on the same home and port, its
//            page loaded in the same browser (same local storage); for the peer, its page reloaded.
// The sides run one after the other (never at once), on the same engine data folder. A side whose chat screen
// cannot be found prints "not available" and the other side's figures still print. Nothing is asserted.
// Usage: LANTERNA_TEST_ENGINE=/path/to/opencode [LANTERNA_BIN=build/lanterna] node bench/chat/chat_bench.mjs
import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { basename, dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { Worker } from "node:worker_threads";
import { signedInToken, startAccounts, storeAccountToken } from "../../e2e/lib/accounts.mjs";
import { launchContext } from "../../e2e/lib/browser.mjs";
import { engineOnPath, startEngine, writeProject } from "../../e2e/lib/engine.mjs";
import { startModel } from "../../e2e/lib/model.mjs";
import { freshHome, ipc, startServe } from "../../e2e/lib/serve.mjs";
import { startProfile, stopProfile } from "./profile.mjs";
import { windowStream, windowUnavailable } from "./window_side.mjs";

const TOKENS = Number(process.env.TOKENS ?? 2000);
const RATE = Number(process.env.RATE ?? 600);
const HISTORY = Number(process.env.HISTORY ?? 1000);
const SESSIONS = Number(process.env.SESSIONS ?? 500);
const SCENARIO_TIMEOUT = Number(process.env.SCENARIO_TIMEOUT ?? 90000);
const SCENARIOS = new Set((process.env.SCENARIOS ?? "stream,history,sessions").split(","));
// PROFILE=1: a CPU profile of Lanterna's page during the stream (bench/chat/profile.mjs).
const PROFILE = process.env.PROFILE === "1";
// SKIP_PEER=1: the stream on Lanterna's side only, for a quick look while changing it (no ratios then).
const SKIP_PEER = process.env.SKIP_PEER === "1";
const COMPOSER = "给 Lanterna 发送消息";
const here = dirname(fileURLToPath(import.meta.url));
const probe = readFileSync(join(here, "page_probe.js"), "utf8");

const FIRST = "Qzfirst";
const LAST = "Qzlast";
const HISTORY_MARK = "Qzhistory";
const NEWEST_TITLE = "Bench newest session";
const OLDEST_TITLE = "Bench oldest session";

const log = (...a) => console.error(`[chat bench ${(process.uptime()).toFixed(0)}s]`, ...a);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function streamText() {
  const words = [`${FIRST} `];
  for (let i = 1; i < TOKENS - 1; i++) words.push(i % 60 === 0 ? `w${i}.\n\n` : `w${i} `);
  words.push(LAST);
  return words.join("");
}

function quantile(values, q) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))];
}

/** Frame, long task and stall figures of a page's probe between two of the page's own times. */
function probeFigures({ frames, longtasks, stalls }, from, to) {
  const inside = frames.filter((t) => t >= from && t <= to);
  const gaps = inside.slice(1).map((t, i) => t - inside[i]);
  const during = (list) => list.filter(([start, duration]) => start + duration >= from && start <= to);
  const tasks = longtasks ? during(longtasks) : null;
  const held = during(stalls);
  const longGaps = gaps.filter((g) => g > 50);
  return {
    frameP95: quantile(gaps, 0.95),
    slowFrames: gaps.filter((g) => g > 33).length,
    frames: gaps.length,
    longTasks: tasks ? tasks.length : NaN,
    longTaskMs: tasks ? tasks.reduce((n, [, d]) => n + d, 0) : NaN,
    blockingMs: tasks ? tasks.reduce((n, [, d]) => n + Math.max(0, d - 50), 0) : NaN,
    longFrames: longGaps.length,
    longFrameMs: longGaps.reduce((n, g) => n + g, 0),
    stalls: held.length,
    stallMs: held.reduce((n, [, d]) => n + d, 0),
  };
}

async function pageFigures(page, from, to) {
  return probeFigures(await page.evaluate(() => window.__bench), from, to);
}

// The way of the first word, moment by moment: [label, moment, the moment its stage is counted from (the first
// of them that is known)]. Page marks ("lanterna:*") are the interface's own; the model's and the engine's
// moments are wall-clock times taken on this machine, turned into the page's clock by its timeOrigin.
const FIRST_WORD_STAGES = [
  ["Enter → send began (composer)", "send", ["enter"]],
  ["session created", "session-created", ["send"]],
  ["permission rules answered", "rules-answered", ["session-created", "send"]],
  ["config, providers, agents ready", "choice-ready", ["session-created", "send"]],
  ["prompt posted", "prompt-posted", ["rules-answered", "choice-ready", "send"]],
  ["prompt answered (beside the rest)", "prompt-answered", ["prompt-posted"]],
  ["model got the request", "model-request", ["prompt-posted", "enter"]],
  ["model wrote the first token", "model-token", ["model-request"]],
  ["engine's event stream sent it", "engine-event", ["model-token"]],
  ["page read it from its stream", "page-read", ["engine-event", "model-token"]],
  ["page took the event in", "event-text", ["page-read"]],
  ["queue flushed it", "flush-text", ["event-text", "page-read"]],
  ["reveal showed the first piece", "reveal-first", ["flush-text"]],
  ["markdown rendered it", "markdown-first", ["reveal-first"]],
  ["word in the document", "seen", ["markdown-first", "reveal-first", "flush-text", "page-read"]],
];

/** The first word's moments after Enter, in ms of the page's clock; a moment nobody recorded is absent. */
function firstWordMoments({ enter, arrived, first, marks = [], timeOrigin, engineEventAt }, turn) {
  const at = { enter: 0 };
  const put = (key, pageTime) => {
    if (Number.isFinite(pageTime)) at[key] = pageTime - enter;
  };
  for (const [name, time] of marks) put(name.replace(/^lanterna:/, ""), time);
  const wall = (t) => (Number.isFinite(t) && Number.isFinite(timeOrigin) ? t - timeOrigin : NaN);
  put("model-request", wall(turn?.receivedAt));
  put("model-token", wall(turn?.firstTokenAt));
  put("engine-event", wall(engineEventAt));
  put("page-read", arrived);
  put("seen", first);
  // A watcher starved of CPU reads after the page did: then it tells nothing about the engine's share.
  if (at["engine-event"] > at["page-read"]) {
    at.lateWatcherMs = at["engine-event"] - at["page-read"];
    delete at["engine-event"];
  }
  return at;
}

/** Each stage: its moment after Enter and its own length (from the moment it waited for). */
function firstWordStages(moments) {
  return FIRST_WORD_STAGES.map(([label, key, from]) => {
    const atMs = moments[key];
    const base = from.find((k) => moments[k] !== undefined);
    return { label, atMs, stageMs: atMs === undefined || base === undefined ? undefined : atMs - moments[base] };
  }).concat(moments.lateWatcherMs === undefined ? [] : [{ lateWatcherMs: moments.lateWatcherMs }]);
}

/** The stream's figures from the page's own times of Enter, a word's arrival and its first render. */
function streamFigures({ enter, arrived, first, last, marks, timeOrigin, engineEventAt }, model, probe) {
  const turn = model.turns.at(-1);
  const ideal = (TOKENS / RATE) * 1000;
  return {
    stages: firstWordStages(firstWordMoments({ enter, arrived, first, marks, timeOrigin, engineEventAt }, turn)),
    firstTokenMs: first - enter,
    arrivedMs: arrived - enter,
    renderAfterArrivalMs: first - arrived,
    streamMs: last - first,
    stretch: (last - first) / ideal,
    modelMs: turn?.finishedAt ? turn.finishedAt - turn.at : NaN,
    ...probeFigures(probe, enter, last),
  };
}

async function waitSeen(page, word, timeout) {
  // The observer catches the first render; text a framework moves in by other means is caught by the poll.
  await page.waitForFunction(
    (w) => {
      if (!(w in window.__bench.seen) && document.body?.innerText.includes(w)) window.__bench.seen[w] = performance.now();
      return w in window.__bench.seen;
    },
    word,
    { timeout, polling: 50 },
  );
  return page.evaluate((w) => window.__bench.seen[w], word);
}

/**
 * The engine's own event stream, read beside the page: when `word` first left the engine (wall clock), which
 * tells the engine's share of the first word from the relay's and the page's. It reads on a thread of its own:
 * this one is busy driving the browser, and a late read here would charge the engine with the wait.
 */
function watchEngineEvents({ origin, auth, project }, word) {
  const source = `
    const { workerData, parentPort } = require("node:worker_threads");
    const { url, auth, word } = workerData;
    const controller = new AbortController();
    parentPort.on("message", () => controller.abort());
    (async () => {
      const res = await fetch(url, { headers: { Authorization: auth, Accept: "text/event-stream" }, signal: controller.signal });
      parentPort.postMessage({ open: true });
      const decoder = new TextDecoder();
      let tail = "";
      for await (const chunk of res.body) {
        const text = tail + decoder.decode(chunk, { stream: true });
        if (text.includes(word)) return parentPort.postMessage({ at: performance.timeOrigin + performance.now() });
        tail = text.slice(-word.length);
      }
    })().catch(() => {}).finally(() => process.exit(0));`;
  const url = `${origin.replace(/\/$/, "")}/event?directory=${encodeURIComponent(project)}`;
  const worker = new Worker(source, { eval: true, workerData: { url, auth, word } });
  const watch = { at: NaN, stop: () => void worker.terminate() };
  watch.opened = new Promise((resolve) => {
    worker.on("message", (m) => {
      if (m.open) resolve();
      if (m.at) watch.at = m.at;
    });
    worker.on("error", resolve);
    worker.on("exit", resolve);
  });
  return watch;
}

/** Moves the single-page interface to `path` without reloading it. */
async function navigateInApp(page, path) {
  return page.evaluate((p) => {
    const at = performance.now();
    history.pushState({}, "", p);
    window.dispatchEvent(new PopStateEvent("popstate", { state: {} }));
    return at;
  }, path);
}

// ---------------------------------------------------------------------------------------------------------
// The two sides. Each: start() → { page, sessionPath(id), newSessionPath(), composer(), ready(), stop() }.

async function basePage(options = {}) {
  const browser = await launchContext(options);
  await browser.context.addInitScript(probe);
  const page = await browser.context.newPage();
  page.on("pageerror", (e) => log(`page error: ${e.message.split("\n")[0]}`));
  return { browser, page };
}

function peerSide(env) {
  return {
    name: "opencode web",
    async start({ open = true } = {}) {
      const engine = await startEngine({ project: env.project, command: "web", home: env.home });
      const session = {
        engine,
        api: engine.api,
        events: { origin: engine.origin, auth: `Basic ${Buffer.from(`${engine.username}:${engine.password}`).toString("base64")}`, project: env.project },
        stop: () => engine.stop({ keepHome: true }),
      };
      env.live.add(session);
      if (!open) return session;
      const { browser, page } = await basePage({ httpCredentials: { username: engine.username, password: engine.password } });
      const base = `${engine.origin}/${Buffer.from(env.project).toString("base64url")}`;
      await page.goto(`${base}/session`);
      Object.assign(session, {
        page,
        origin: engine.origin,
        sessionPath: (id) => `/${Buffer.from(env.project).toString("base64url")}/session/${id}`,
        composer: () => page.getByRole("textbox").first(),
        /** Its sidebar lists sessions of the projects opened in it (kept in the page's storage): open ours once. */
        async prepareSidebar() {
          await page.goto(`${engine.origin}/`);
          await page.getByRole("button", { name: "Open project" }).last().click({ timeout: 30000 });
          await page.getByRole("textbox", { name: "Search folders" }).waitFor({ timeout: 10000 });
          await page.keyboard.type(env.project);
          await page.waitForTimeout(1000);
          await page.keyboard.press("Enter");
          await page.getByRole("button", { name: basename(env.project), exact: true }).waitFor({ timeout: 30000 });
        },
        async openSession(id) {
          await page.goto(`${base}/session/${id}`);
          await page.getByRole("button", { name: "Mock 1" }).waitFor({ timeout: 30000 });
        },
        async stop() {
          env.live.delete(session);
          await browser.close();
          await engine.stop({ keepHome: true });
        },
      });
      return session;
    },
  };
}

/** The workspace's engine: it comes up on its own at start; if not, selecting the workspace starts it. */
async function waitForEngine(server, page, project) {
  const started = Date.now();
  let clicked = false;
  let direct = false;
  for (;;) {
    const info = (await ipc(server, "engine_info")).body;
    if (info.running && info.baseUrl) {
      log(`Lanterna: engine running after ${Date.now() - started} ms${clicked ? " (workspace clicked)" : ""}`);
      return info;
    }
    if (!clicked && Date.now() - started > 10000) {
      clicked = true;
      await page.getByRole("button", { name: "Bench", exact: true }).click({ timeout: 5000 }).catch(() => {});
    }
    if (!direct && Date.now() - started > 40000) {
      direct = true;
      log("Lanterna: the engine did not come up with the interface; starting it directly");
      // The same native steps the interface takes when it activates a workspace.
      const list = (await ipc(server, "workspace_bootstrap")).body;
      const id = list.workspaces?.find((w) => w.path === project)?.id;
      if (id) await ipc(server, "workspace_set_runtime_active", { workspaceId: id });
      await ipc(server, "engine_start", { projectDir: project, runtime: "direct", workspacePaths: [project] });
    }
    if (Date.now() - started > 120000) throw new Error(`the workspace's engine did not start: ${info.lastStderr ?? ""}`);
    await sleep(250);
  }
}

/** `lanterna serve` on the benchmark's home, with the project as its "Bench" workspace. */
async function serveWithWorkspace(env) {
  const serveEnv = { ...env.home.env, ...engineOnPath(env.root), LANTERNA_ACCOUNT_ORIGIN: env.accounts.origin };
  const server = await startServe({ env: serveEnv });
  const stopServer = { stop: () => server.stop() };
  env.live.add(stopServer);
  const boot = await ipc(server, "workspace_bootstrap");
  if (!boot.body.workspaces?.some((w) => w.path === env.project)) {
    const created = await ipc(server, "workspace_create", { folderPath: env.project, name: "Bench", preset: "minimal" });
    if (created.status !== 200) throw new Error(`workspace_create: ${JSON.stringify(created.body)}`);
  }
  return { server, stopServer, serveEnv };
}

/** The window shares the home: the workspace is there before it starts. */
async function ensureWorkspace(env) {
  const { stopServer } = await serveWithWorkspace(env);
  env.live.delete(stopServer);
  await stopServer.stop();
}

function lanternaSide(env) {
  return {
    name: "Lanterna",
    async start() {
      const first = await serveWithWorkspace(env);
      // The warm start replaces the server: stopping follows whichever one runs.
      let server = first.server;
      const { serveEnv, stopServer } = first;
      stopServer.stop = () => server.stop();
      const { browser, page } = await basePage();
      await browser.context.addInitScript(storeAccountToken, env.accountToken);
      const session = {
        page,
        origin: server.origin,
        sessionPath: (id) => `/session/${id}`,
        composer: () => page.getByRole("textbox", { name: COMPOSER }),
        /** Loads the interface (the token goes with every load: the page drops it from its address). */
        async load() {
          await page.goto(`${server.origin}#token=${server.token}`);
          await page.waitForFunction(() => document.documentElement.dataset.lanternaReady === "1", null, { timeout: 30000 });
        },
        async stop() {
          env.live.delete(session);
          await browser.close();
          await server.stop();
        },
        /** A new process on the same home and port: the page's origin, and so its local storage, stays. */
        async restart() {
          const port = server.port;
          await server.stop();
          server = await startServe({ env: serveEnv, args: ["--port", String(port)] });
          // Away first: a load of the same address with another token would only change the page's hash.
          await page.goto("about:blank");
        },
        async expandWorkspace() {
          // The selected workspace is open already; a closed one opens with one click.
          const button = page.locator("button[aria-expanded]", { hasText: "Bench" }).first();
          await button.waitFor({ timeout: 30000 });
          if ((await button.getAttribute("aria-expanded")) === "false") await button.click();
        },
      };
      env.live.delete(stopServer);
      env.live.add(session);
      await session.load();
      const info = await waitForEngine(server, page, env.project);
      const auth = `Basic ${Buffer.from(`${info.opencodeUsername}:${info.opencodePassword}`).toString("base64")}`;
      // Running is not yet answering: wait for its health as the interface does.
      for (const until = Date.now() + 60000; ; ) {
        const healthy = await fetch(`${info.baseUrl.replace(/\/$/, "")}/global/health`, { headers: { Authorization: auth } })
          .then((r) => r.ok)
          .catch(() => false);
        if (healthy) break;
        if (Date.now() > until) throw new Error("the workspace's engine never answered its health check");
        await sleep(250);
      }
      session.events = { origin: info.baseUrl, auth, project: env.project };
      session.api = async (method, path, body) => {
        const sep = path.includes("?") ? "&" : "?";
        const res = await fetch(`${info.baseUrl.replace(/\/$/, "")}${path}${sep}directory=${encodeURIComponent(env.project)}`, {
          method,
          headers: { Authorization: auth, "Content-Type": "application/json" },
          body: body === undefined ? undefined : JSON.stringify(body),
        });
        if (!res.ok) throw new Error(`${method} ${path} answered ${res.status}`);
        return res.json();
      };
      session.openSession = async (id) => {
        await navigateInApp(page, `/session/${id}`);
        await session.composer().waitFor({ timeout: 15000 });
      };
      return session;
    },
  };
}

// ---------------------------------------------------------------------------------------------------------
// Scenarios. Each returns figures, or { unavailable: reason }.

/**
 * The engine keeps a snapshot store of the project in its data folder, which both sides share. Its first
 * prompt on a project builds that store, and whichever side came later would find it built: each side's
 * stream starts without it, so every first word pays the same.
 */
function forgetSnapshots(env) {
  rmSync(join(env.home.env.XDG_DATA_HOME, "opencode", "snapshot"), { recursive: true, force: true });
}

async function streamScenario(side, env) {
  forgetSnapshots(env);
  const s = await side.start();
  let engineEvents = null;
  try {
    const created = await s.api("POST", "/session", { title: `Bench stream ${side.name}` });
    try {
      await s.openSession(created.id);
      await s.composer().waitFor({ timeout: 15000 });
    } catch (e) {
      return { unavailable: `no chat composer (${e.message.split("\n")[0]})` };
    }
    // The engine's stream opens before the typing (a wait between the typing and Enter would give a screen
    // still settling time to drop the typed text), so its opening is not counted in the first word.
    engineEvents = watchEngineEvents(s.events, FIRST);
    await Promise.race([engineEvents.opened, sleep(5000)]);
    log(`${side.name}: session open, typing`);
    env.model.reset([{ text: streamText(), rate: RATE }]);
    // A screen still switching to the session may replace its composer after the typing began: the text then
    // stays with the screen left behind. Typed again until the composer keeps it.
    const message = "Write the long report";
    for (let attempt = 1; ; attempt++) {
      await s.composer().click();
      await s.composer().pressSequentially(message);
      await sleep(500);
      const held = await s.composer().inputValue().catch(() => message);
      if (held.trim() === message || attempt === 3) break;
      log(`${side.name}: the composer held "${held}" after typing; typing again`);
      await s.composer().fill("").catch(() => {});
    }
    await s.page.evaluate((w) => window.__benchWatch(w), [FIRST, LAST]);
    // The engine calls the page makes from Enter on, told when the first token never shows.
    const calls = [];
    const onRequest = (r) => {
      if (!r.url().endsWith("/ipc-http")) return;
      try {
        const { method, url, body } = JSON.parse(r.postData() ?? "{}");
        calls.push(`${method} ${new URL(url).pathname}${body ? ` ${Buffer.from(body, "base64").toString().slice(0, 160)}` : ""}`);
      } catch {
        calls.push("?");
      }
    };
    s.page.on("request", onRequest);
    const profiling = PROFILE && side.name === "Lanterna" ? await startProfile(s.page) : null;
    await s.page.keyboard.press("Enter");
    const enter = await s.page.evaluate(() => window.__bench.enter);
    log(`${side.name}: sent`);
    const first = await waitSeen(s.page, FIRST, 30000).catch(async (e) => {
      const text = await s.page.locator("body").innerText().catch(() => "");
      const box = await s.composer().inputValue().catch(() => "?");
      const buttons = await s.page.evaluate(() => [...document.querySelectorAll("button")].filter((b) => /发送|停止/.test(b.textContent ?? "")).map((b) => `${b.textContent}${b.disabled ? " (disabled)" : ""}`).join(", ")).catch(() => "?");
      log(`${side.name}: buttons: ${buttons}; at ${s.page.url()}; engine calls since Enter:\n  ${calls.join("\n  ")}`);
      log(`${side.name}: no first token; the model had ${env.model.turns.length} answer requests (${env.model.pending} turns left); the composer held "${box}"; the page read: ${text.replace(/\s+/g, " ").slice(0, 400)}`);
      throw e;
    });
    const last = await waitSeen(s.page, LAST, SCENARIO_TIMEOUT);
    await sleep(300);
    engineEvents.stop();
    if (profiling) await stopProfile(profiling, "lanterna-stream");
    const probe = await s.page.evaluate(() => ({ ...window.__bench, ...window.__benchClock() }));
    const moments = { enter, first, last, arrived: probe.arrived[FIRST] ?? NaN, marks: probe.marks, timeOrigin: probe.timeOrigin, engineEventAt: engineEvents.at };
    return streamFigures(moments, env.model, probe);
  } finally {
    engineEvents?.stop();
    await s.stop();
  }
}

/** The same stream in the window, in a session made beforehand with the engine alone (as the history seed). */
async function windowScenario(peer, env) {
  await ensureWorkspace(env);
  const s = await peer.start({ open: false });
  let sessionId;
  try {
    sessionId = (await s.api("POST", "/session", { title: "Bench stream window" })).id;
  } finally {
    await s.stop();
  }
  forgetSnapshots(env);
  const r = await windowStream({
    root: env.root,
    env: env.home.env,
    probe,
    accountsOrigin: env.accounts.origin,
    sessionId,
    composer: COMPOSER,
    words: [FIRST, LAST],
    message: "write the long report",
    timeout: SCENARIO_TIMEOUT,
    beforeEnter: () => env.model.reset([{ text: streamText(), rate: RATE }]),
  });
  log(`window: sent with ${r.input}`);
  const moments = { enter: r.enter, first: r.seen[FIRST], last: r.seen[LAST], arrived: r.arrived[FIRST] ?? NaN, marks: r.marks, timeOrigin: r.timeOrigin };
  const figures = streamFigures(moments, env.model, r);
  return { ...figures, input: r.input };
}

async function historyScenario(side, env) {
  const s = await side.start();
  try {
    try {
      await s.composer().waitFor({ timeout: 15000 });
    } catch {
      // The empty screen may not carry the composer; opening the session below tells.
    }
    await s.page.evaluate((w) => window.__benchWatch(w), [HISTORY_MARK]);
    let at;
    try {
      at = await navigateInApp(s.page, s.sessionPath(env.historyId));
    } catch (e) {
      return { unavailable: e.message };
    }
    let seen;
    try {
      seen = await waitSeen(s.page, HISTORY_MARK, SCENARIO_TIMEOUT);
    } catch {
      // A client-side move the interface did not follow: load the session's address instead.
      await s.page.goto(new URL(s.sessionPath(env.historyId), s.origin).href);
      await s.page.evaluate((w) => window.__benchWatch(w), [HISTORY_MARK]);
      try {
        seen = await waitSeen(s.page, HISTORY_MARK, SCENARIO_TIMEOUT);
        at = 0;
      } catch {
        return { unavailable: "the session's last message never showed" };
      }
    }
    await sleep(1000);
    const figures = await pageFigures(s.page, at, seen + 1000);
    const articles = await s.page.getByRole("article").count();
    return { openMs: seen - at, fullLoad: at === 0 ? 1 : 0, articles, ...figures };
  } finally {
    await s.stop();
  }
}

async function sessionsScenario(side, env) {
  const started = performance.now();
  const s = await side.start();
  try {
    const ready = performance.now() - started;
    if (s.prepareSidebar) await s.prepareSidebar();
    // A fresh load from here on, so both sides count from their page's start.
    await s.page.context().addInitScript((w) => (window.__benchInitialWatch = w), [NEWEST_TITLE, OLDEST_TITLE]);
    if (s.load) await s.load();
    else await s.page.reload();
    // Lanterna lists a workspace's sessions under it once it is expanded: one click, as a person would.
    if (s.expandWorkspace) await s.expandWorkspace();
    let newest;
    try {
      newest = await waitSeen(s.page, NEWEST_TITLE, SCENARIO_TIMEOUT);
    } catch {
      const sidebar = await s.page.locator("body").innerText().catch(() => "");
      return { unavailable: `the newest session's title never showed; the page read: ${sidebar.replace(/\s+/g, " ").slice(0, 200)}` };
    }
    // The full list: open whatever the sidebar offers for more, within the time limit.
    let oldest = NaN;
    const more = s.page.getByRole("button", { name: /展示更多|Load more|Show more/ }).first();
    const deadline = performance.now() + 20000;
    while (performance.now() < deadline) {
      const found = await s.page.evaluate((w) => window.__bench.seen[w] ?? null, OLDEST_TITLE);
      if (found !== null) {
        oldest = found;
        break;
      }
      if (await more.isVisible().catch(() => false)) await more.click().catch(() => {});
      else await sleep(200);
    }
    const rowLinks = () => s.page.getByRole("link", { name: /^Bench (session \d+|newest session|oldest session)$/ }).count();
    const shown = await rowLinks();
    const cold = { startMs: ready, newestMs: newest, oldestMs: oldest, rowsShown: shown, ...(await pageFigures(s.page, 0, newest)) };
    // Warm start: what a person reopening the interface sees.
    let warm;
    try {
      if (s.restart) {
        const restarted = performance.now();
        await s.restart();
        const serveMs = performance.now() - restarted;
        await s.load();
        warm = { warmServeMs: serveMs };
      } else {
        await s.page.reload();
        warm = {};
      }
      if (s.expandWorkspace) await s.expandWorkspace();
      const warmNewest = await waitSeen(s.page, NEWEST_TITLE, SCENARIO_TIMEOUT);
      Object.assign(warm, { newestWarmMs: warmNewest, rowsShownWarm: await rowLinks() });
      const figures = await pageFigures(s.page, 0, warmNewest);
      warm.blockingWarmMs = figures.blockingMs;
    } catch (e) {
      log(`${side.name}: warm start not measured: ${e.message.split("\n")[0]}`);
      warm = {};
    }
    return { ...cold, ...warm };
  } finally {
    await s.stop();
  }
}

// ---------------------------------------------------------------------------------------------------------

const ANSWER =
  "Here is a short answer with **some emphasis**, a `code span` and a list:\n\n- first point\n- second point\n\nThat is all.";

function sql(db, statements) {
  const run = spawnSync("sqlite3", [db], { input: statements, encoding: "utf8", maxBuffer: 1 << 28 });
  if (run.status !== 0) throw new Error(`sqlite3: ${run.stderr}`);
  return run.stdout;
}

const quote = (v) => (typeof v === "number" ? String(v) : `'${String(v).replaceAll("'", "''")}'`);
const randomTail = () => Array.from({ length: 14 }, () => "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"[Math.floor(Math.random() * 62)]).join("");

/**
 * A session of HISTORY messages. One real turn goes through the engine; the earlier turns are copies of it
 * written into the engine's database while no engine runs (hundreds of real turns would take minutes), with
 * ids and times before the real one, so the engine lists them in order.
 */
async function seedHistory(side, env) {
  const s = await side.start({ open: false });
  let id;
  try {
    id = (await s.api("POST", "/session", { title: "Bench history" })).id;
    env.model.reset([{ text: `${ANSWER} ${HISTORY_MARK}` }]);
    await s.api("POST", `/session/${id}/message`, {
      model: { providerID: "mock", modelID: "m1" },
      parts: [{ type: "text", text: `Question number ${HISTORY / 2}?` }],
    });
  } finally {
    await s.stop();
  }
  const db = join(env.home.env.XDG_DATA_HOME, "opencode", "opencode.db");
  const read = (q) => JSON.parse(sql(db, `.mode json\n${q};\n`) || "[]");
  const messages = read(`select * from message where session_id = ${quote(id)} order by time_created, id`);
  const parts = read(`select * from part where session_id = ${quote(id)} order by message_id, id`);
  const user = messages.find((m) => JSON.parse(m.data).role === "user");
  const assistant = messages.find((m) => JSON.parse(m.data).role === "assistant");
  const hex = (msgId) => BigInt(`0x${msgId.slice(4, 16)}`);
  const idAt = (prefix, value) => `${prefix}_${value.toString(16).padStart(12, "0")}${randomTail()}`;
  const out = ["begin;"];
  const turns = HISTORY / 2 - 1;
  for (let k = 0; k < turns; k++) {
    const back = turns - k;
    const shift = back * 4000;
    const base = hex(user.id) - BigInt(back) * 0x10000000n;
    const userId = idAt("msg", base);
    const assistantId = idAt("msg", base + 0x1000n);
    for (const [row, newId, offset] of [
      [user, userId, 0],
      [assistant, assistantId, 1],
    ]) {
      const data = JSON.parse(row.data);
      if (data.time?.created) data.time.created -= shift;
      if (data.time?.completed) data.time.completed -= shift;
      if (data.parentID) data.parentID = userId;
      out.push(
        `insert into message (id, session_id, time_created, time_updated, data) values (${quote(newId)}, ${quote(id)}, ` +
          `${row.time_created - shift}, ${row.time_updated - shift}, ${quote(JSON.stringify(data))});`,
      );
      parts
        .filter((p) => p.message_id === row.id)
        .forEach((p, j) => {
          const data = JSON.parse(p.data);
          if (data.type === "text") data.text = row === user ? `Question number ${k + 1}?` : ANSWER;
          if (data.time?.start) data.time.start -= shift;
          if (data.time?.end) data.time.end -= shift;
          const partId = idAt("prt", (offset ? base + 0x1000n : base) + BigInt(j + 1));
          out.push(
            `insert into part (id, message_id, session_id, time_created, time_updated, data) values (${quote(partId)}, ` +
              `${quote(newId)}, ${quote(id)}, ${p.time_created - shift}, ${p.time_updated - shift}, ${quote(JSON.stringify(data))});`,
          );
        });
    }
  }
  out.push("commit;");
  sql(db, out.join("\n"));
  log(`seeded ${HISTORY} messages (${sql(db, `select count(*) from message where session_id = ${quote(id)};`).trim()} in the database)`);
  return id;
}

async function seedSessions(side) {
  const s = await side.start({ open: false });
  try {
    await s.api("POST", "/session", { title: OLDEST_TITLE });
    for (let i = 2; i < SESSIONS; i++) await s.api("POST", "/session", { title: `Bench session ${i}` });
    await sleep(20);
    await s.api("POST", "/session", { title: NEWEST_TITLE });
  } finally {
    await s.stop();
  }
}

const fmt = (v, unit = "ms") =>
  v === undefined || v === null || Number.isNaN(v) ? "n/a" : unit === "x" ? `${v.toFixed(2)}x` : unit ? `${v.toFixed(0)} ${unit}` : String(v);

/** One column per side, the peer first; then each other side's ratio to the peer. */
function printTable(title, rows, results, names = ["opencode web", "Lanterna"]) {
  console.log(`\n${title}`);
  const [peer, ...others] = results;
  const col = (r, key, unit) => (r.unavailable ? "not available" : fmt(r[key], unit));
  const ratioNames = names.slice(1).map((n) => `${n}/peer`);
  const widths = ratioNames.map((n) => Math.max(14, n.length));
  console.log(`${"".padEnd(44)} ${names.map((n) => n.padStart(16)).join(" ")} ${ratioNames.map((n, i) => n.padStart(widths[i])).join(" ")}`);
  for (const [label, key, unit] of rows) {
    const ratios = others.map((r, i) => {
      const text = !peer.unavailable && !r.unavailable && peer[key] > 0 && Number.isFinite(r[key]) ? `${(r[key] / peer[key]).toFixed(2)}x` : "";
      return text.padStart(widths[i]);
    });
    console.log(`${label.padEnd(44)} ${results.map((r) => col(r, key, unit).padStart(16)).join(" ")} ${ratios.join(" ")}`);
  }
  results.forEach((r, i) => r.unavailable && console.log(`  ${names[i]}: not available: ${r.unavailable}`));
}

/** The first word's stages per side: when each moment came after Enter, and how long its own stage took. */
function printStages(title, results, names) {
  console.log(`\n${title}`);
  console.log(`${"".padEnd(44)} ${names.map((n) => n.padStart(20)).join(" ")}`);
  const cell = (r, i) => {
    if (r.unavailable || !r.stages) return "n/a".padStart(20);
    const { atMs, stageMs } = r.stages[i];
    if (atMs === undefined) return "-".padStart(20);
    const stage = stageMs === undefined ? "" : ` (+${stageMs.toFixed(0)})`;
    return `${atMs.toFixed(0)}${stage.padEnd(8)}`.padStart(20);
  };
  FIRST_WORD_STAGES.forEach(([label], i) => console.log(`${label.padEnd(44)} ${results.map((r) => cell(r, i)).join(" ")}`));
  results.forEach((r, i) => {
    const late = r.stages?.find((s) => s.lateWatcherMs !== undefined)?.lateWatcherMs;
    if (late !== undefined) console.log(`  ${names[i]}: the engine's stream was read ${late.toFixed(0)} ms after the page read it (a busy machine): not shown.`);
  });
  console.log("  ms after Enter, and (+ms) of the stage itself; \"-\": nothing recorded it (the peer has no marks of its own;");
  console.log("  a session made beforehand is not created on the way). Model and engine times are wall clock on this machine.");
}

/** Runs a scenario within its time; whatever it left running is stopped before the next one starts. */
async function guarded(env, name, work) {
  let timer;
  try {
    return await Promise.race([
      work(),
      new Promise((resolve) => {
        timer = setTimeout(() => resolve({ unavailable: `${name} took longer than ${(SCENARIO_TIMEOUT * 3) / 1000} s` }), SCENARIO_TIMEOUT * 3);
      }),
    ]);
  } catch (e) {
    return { unavailable: e.message.split("\n")[0] };
  } finally {
    clearTimeout(timer);
    await Promise.all([...env.live].map((s) => s.stop().catch(() => {})));
    env.live.clear();
  }
}

async function main() {
  if (!process.env.LANTERNA_TEST_ENGINE) {
    console.error("LANTERNA_TEST_ENGINE must name the engine (scripts/install-test-engine.sh)");
    process.exit(2);
  }
  const root = mkdtempSync(join(tmpdir(), "chat-bench-"));
  const model = await startModel({ fallback: "OK." });
  // The real account service, on a free port of its own; the interface is pointed at it.
  const accounts = await startAccounts();
  const accountToken = await signedInToken(accounts);
  const account = { close: () => accounts.stop() };
  // Kept until the whole run ends: both sides use the same engine data.
  const home = freshHome(join(root, "engine-home"));
  home.cleanup = () => {};
  const env = {
    root,
    model,
    home,
    accounts,
    accountToken,
    live: new Set(),
    project: writeProject(join(root, "project"), model.baseURL),
  };
  for (const signal of ["SIGINT", "SIGTERM"]) {
    process.once(signal, async () => {
      await Promise.all([...env.live].map((s) => s.stop().catch(() => {})));
      await account?.close();
      process.exit(130);
    });
  }
  // A repository, as most workspaces are: the engine's web interface lists sessions only for such projects.
  for (const args of [["init", "-q"], ["add", "."], ["-c", "user.name=bench", "-c", "user.email=bench@localhost", "commit", "-qm", "start"]]) {
    execFileSync("git", args, { cwd: env.project });
  }
  const peer = peerSide(env);
  const lanterna = lanternaSide(env);
  const haveLanterna = Boolean(process.env.LANTERNA_BIN);
  const lanternaRun = (name, work) =>
    haveLanterna ? guarded(env, name, work) : Promise.resolve({ unavailable: "LANTERNA_BIN is not set" });

  try {
    if (SCENARIOS.has("stream") || SCENARIOS.has("window")) {
      log("stream");
      const loadBefore = loadavg().map((l) => l.toFixed(2)).join(" ");
      const stream = [
        SKIP_PEER ? { unavailable: "SKIP_PEER is set" } : await guarded(env, "peer stream", () => streamScenario(peer, env)),
        await lanternaRun("stream", () => streamScenario(lanterna, env)),
      ];
      const names = ["opencode web", "Lanterna"];
      if (SCENARIOS.has("window")) {
        log("stream in the window");
        const missing = windowUnavailable();
        stream.push(missing ? { unavailable: missing } : await lanternaRun("window stream", () => windowScenario(peer, env)));
        names.push("Lanterna window");
      }
      const load = loadavg().map((l) => l.toFixed(2)).join(" ");
      printTable(`stream: ${TOKENS} tokens at ${RATE} tokens/s (ideal ${((TOKENS / RATE) * 1000).toFixed(0)} ms; load average ${loadBefore} before, ${load} after)`, [
        ["first token rendered after Enter", "firstTokenMs", "ms"],
        ["first delta reached the page after Enter", "arrivedMs", "ms"],
        ["first token rendered after its delta came", "renderAfterArrivalMs", "ms"],
        ["stream rendered, first to last", "streamMs", "ms"],
        ["stretch against the ideal", "stretch", "x"],
        ["model's own answer time", "modelMs", "ms"],
        ["frames", "frames", ""],
        ["frame interval p95", "frameP95", "ms"],
        ["frames over 33 ms", "slowFrames", ""],
        ["long tasks (long task observer)", "longTasks", ""],
        ["long tasks, total", "longTaskMs", "ms"],
        ["frame gaps over 50 ms", "longFrames", ""],
        ["frame gaps over 50 ms, total", "longFrameMs", "ms"],
        ["10 ms timer held over 50 ms", "stalls", ""],
        ["10 ms timer held, total", "stallMs", "ms"],
      ], stream, names);
      printStages("first word, stage by stage", stream, names);
      console.log("  Chromium reports long tasks itself; WebKit has no long task observer, so every column also shows two");
      console.log("  stand-ins: gaps between requestAnimationFrame callbacks and a 10 ms timer that fired over 50 ms late.");
      console.log("  A delta's arrival is when a body reader in the page first got the marker word (n/a: none read it).");
      const windowRun = stream[2];
      if (windowRun && !windowRun.unavailable) console.log(`  The window's message and Enter were sent with ${windowRun.input}.`);
    }

    if (SCENARIOS.has("history")) {
      log("seeding the history session");
      env.historyId = await seedHistory(peer, env);
      const history = [await guarded(env, "peer history", () => historyScenario(peer, env)), await lanternaRun("history", () => historyScenario(lanterna, env))];
      printTable(`history: open a session of ${HISTORY} earlier messages`, [
        ["time to the last message shown", "openMs", "ms"],
        ["main thread blocked (over 50 ms)", "blockingMs", "ms"],
        ["long tasks", "longTasks", ""],
        ["long tasks, total", "longTaskMs", "ms"],
        ["frames over 33 ms", "slowFrames", ""],
        ["articles in the page", "articles", ""],
        ["opened by a full load (1) or in page (0)", "fullLoad", ""],
      ], history);
    }

    if (SCENARIOS.has("sessions")) {
      log(`seeding ${SESSIONS} sessions`);
      await seedSessions(peer);
      const sessions = [await guarded(env, "peer sessions", () => sessionsScenario(peer, env)), await lanternaRun("sessions", () => sessionsScenario(lanterna, env))];
      printTable(`sessions: ${SESSIONS} in the workspace, from the page's start`, [
        ["process start to the page ready", "startMs", "ms"],
        ["newest session's title shown", "newestMs", "ms"],
        ["oldest session's title shown", "oldestMs", "ms"],
        ["session rows shown", "rowsShown", ""],
        ["main thread blocked (over 50 ms)", "blockingMs", "ms"],
        ["warm: process restart to serving", "warmServeMs", "ms"],
        ["warm: newest session's title shown", "newestWarmMs", "ms"],
        ["warm: session rows shown then", "rowsShownWarm", ""],
        ["warm: main thread blocked (over 50 ms)", "blockingWarmMs", "ms"],
      ], sessions);
    }
  } finally {
    await Promise.all([...env.live].map((s) => s.stop().catch(() => {})));
    await account?.close();
    await model.close();
    // KEEP=1 leaves the homes (engine logs included) for a look afterwards.
    if (process.env.KEEP === "1") log(`kept ${root}`);
    else rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }
}

await main();
process.exit(0);
