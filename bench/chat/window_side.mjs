// The chat stream in Lanterna's own window: WebKitGTK under a private Xvfb, started with the benchmark's engine
// home, so it finds the workspace and the session made beforehand. A page script (test hooks) carries the page
// probe, signs in, opens the session and focuses the composer; the message and its Enter are typed as X key
// presses when they reach the composer (else by script, and the output says so). The page hands back its raw
// times and frames; the figures are worked out by the caller.
import { spawnSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { confirmLogin } from "../../e2e/lib/accounts.mjs";
import { engineOnPath } from "../../e2e/lib/engine.mjs";
import { recordingOpener } from "../../e2e/lib/serve.mjs";
import { startWindowApp } from "../../e2e/lib/window_app.mjs";
import { PYTHON, screenshot, startXvfb, typeInto } from "../../e2e/lib/xvfb.mjs";

const WINDOW_TITLE = "Lanterna";

/** Why the window cannot be measured on this machine, or null. */
export function windowUnavailable() {
  if (spawnSync("sh", ["-c", "command -v Xvfb"]).status !== 0) return "Xvfb is not installed";
  if (spawnSync(PYTHON, ["-c", "import Xlib"]).status !== 0) return `${PYTHON} has no Xlib module (python3-xlib)`;
  return null;
}

// Runs in the window's page after the probe. Only the page can see its own clock, so every time goes back raw.
function pageScript({ sessionId, composer, words, message, timeout }) {
  const args = JSON.stringify({ sessionId, composer, words, message, timeout });
  return `(async ({ sessionId, composer, words, message, timeout }) => {
  const bench = window.__bench;
  const report = (r) => window.__LANTERNA_BRIDGE__.shell("test.report", r);
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  const poll = async (what, ms, check, every = 50) => {
    for (const end = performance.now() + ms; ; await pause(every)) {
      const found = check();
      if (found) return found;
      if (performance.now() > end) throw new Error("waited " + ms + " ms for " + what);
    }
  };
  const control = (name) =>
    document.querySelector("[aria-label=" + JSON.stringify(name) + "]") ??
    [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === name);
  const box = () => document.querySelector("textarea[aria-label=" + JSON.stringify(composer) + "]");
  // As the headless side's poll: the observer catches the first render, the poll text moved in otherwise.
  const shown = (word) => {
    if (!(word in bench.seen) && document.body.innerText.includes(word)) bench.seen[word] = performance.now();
    return word in bench.seen;
  };
  try {
    for (const [name, ms, then] of [["Login", 60000, "click"], ["已连接", 300000, null]]) {
      const found = await poll(name, ms, () => control(name));
      if (then === "click") {
        found.click();
        await report({ stage: "login" });
      }
    }
    history.pushState({}, "", "/session/" + sessionId);
    window.dispatchEvent(new PopStateEvent("popstate", { state: {} }));
    // The composer may be drawn again once the session has loaded: focus the one that stays.
    await poll("the composer", 30000, box);
    await pause(1500);
    (await poll("the composer", 30000, box)).focus();
    await report({ stage: "composer" });
    let input = "X key presses";
    try {
      await poll("the typed message", 10000, () => box()?.value === message);
    } catch {
      // The keys never reached the composer: type the way a script can, and say so.
      input = "a scripted input and keydown";
      const el = box();
      el.focus();
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(el, message);
      el.dispatchEvent(new Event("input", { bubbles: true }));
    }
    // Enter only sends once the composer allows it (its model chosen, the session loaded).
    await poll("the send button to allow sending", 60000, () => control("发送")?.disabled === false);
    window.__benchWatch(words);
    await report({ stage: "sendable", input });
    if (input === "X key presses") await poll("Enter", 20000, () => bench.enter !== null, 10);
    else box().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", code: "Enter", keyCode: 13, bubbles: true, cancelable: true }));
    await poll("the first words", 30000, () => shown(words[0]));
    await poll("the last words", timeout, () => shown(words[words.length - 1]));
    await pause(300);
    const from = bench.enter - 1000;
    await report({
      stage: "streamed",
      input,
      enter: bench.enter,
      seen: bench.seen,
      arrived: bench.arrived,
      frames: bench.frames.filter((t) => t >= from),
      stalls: bench.stalls.filter(([start, ms]) => start + ms >= from),
      longtasks: bench.longtasks && bench.longtasks.filter(([start, ms]) => start + ms >= from),
      ...window.__benchClock(),
    });
  } catch (e) {
    const log = document.querySelector('[role="log"]');
    const state = { path: location.pathname, enter: bench.enter, composer: box()?.value ?? null, transcript: (log?.innerText ?? "").slice(-300) };
    await report({ stage: "error", error: String(e) + " " + JSON.stringify(state) });
  }
})(${args});`;
}

async function expectReport(win, stage, timeoutMs) {
  const r = await win.nextReport(stage, timeoutMs);
  if (r.stage !== stage) throw new Error(`the window's page: ${r.error ?? JSON.stringify(r)}`);
  return r;
}

/** The first link the app handed to "the browser" that starts with `prefix`. */
async function openedLink(opener, prefix, timeoutMs) {
  for (const end = Date.now() + timeoutMs; Date.now() < end; await new Promise((r) => setTimeout(r, 100))) {
    const link = opener.opened().find((u) => u.startsWith(prefix));
    if (link) return link;
  }
  throw new Error(`the window opened no ${prefix} link`);
}

/**
 * One streamed answer in the window. `beforeEnter` runs once the composer has the focus, before any key.
 * Resolves with the page's raw report: enter, seen/arrived word times, frames, stalls, and how it was sent.
 */
export async function windowStream({ root, env, probe, accountsOrigin, sessionId, composer, words, message, timeout, beforeEnter }) {
  const dir = join(root, "window");
  mkdirSync(dir, { recursive: true });
  const script = join(dir, "page.js");
  writeFileSync(script, `${probe}\n${pageScript({ sessionId, composer, words, message, timeout })}`);
  const opener = recordingOpener(dir);
  const engine = engineOnPath(root);
  const xvfb = await startXvfb();
  const win = startWindowApp({
    display: xvfb.display,
    script,
    env: { ...env, ...engine, PATH: opener.pathBefore(engine.PATH), LANTERNA_ACCOUNT_ORIGIN: accountsOrigin },
  });
  try {
    await expectReport(win, "login", 120000);
    await confirmLogin(await openedLink(opener, `${accountsOrigin}/login?attempt=`, 30000), { displayName: "Bench window" });
    // The engine's start and the session's load come before the composer.
    await expectReport(win, "composer", 300000);
    // Before any key: a scripted send follows the page's "sendable" report at once.
    beforeEnter();
    await typeInto(xvfb.display, WINDOW_TITLE, message);
    const sendable = await expectReport(win, "sendable", 90000);
    if (sendable.input === "X key presses") await typeInto(xvfb.display, WINDOW_TITLE, "<return>");
    return await expectReport(win, "streamed", timeout + 90000);
  } catch (e) {
    // What the window showed, for a person to look at; the run's own folder goes away at its end.
    const shot = join(tmpdir(), "chat-bench-window-failure.png");
    await screenshot(xvfb.display, shot).catch(() => {});
    throw new Error(`${e.message} (screen: ${shot})`);
  } finally {
    await win.stop();
    await xvfb.stop();
  }
}
