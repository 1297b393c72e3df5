// The chat's core flow in the GTK window under Xvfb: signed in through the real lanterna-accounts, a workspace
// whose project sends the real engine to the scripted model, a message typed into the composer and sent with
// Enter, and the model's words arriving in the transcript as the reply. A script in the page (test hooks) does
// the page's part and reports each stage; it also times Enter → first reply words → last reply words.
import assert from "node:assert/strict";
import { startWindowApp } from "../lib/window_app.mjs";
import { spawnSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { confirmLogin, startAccounts } from "../lib/accounts.mjs";
import { writeProject } from "../lib/engine.mjs";
import { lastUserText, startModel } from "../lib/model.mjs";
import { enginePath, freshHome, ipc, recordingOpener, startServe } from "../lib/serve.mjs";
import { PYTHON, screenshot, startXvfb } from "../lib/xvfb.mjs";

const haveTools = ["Xvfb", "import", PYTHON].every((tool) => spawnSync("sh", ["-c", `command -v ${tool}`]).status === 0);
const engine = process.env.LANTERNA_TEST_ENGINE;
const skip = !engine
  ? "LANTERNA_TEST_ENGINE is not set (scripts/install-test-engine.sh)"
  : !haveTools
    ? "needs Xvfb and imagemagick"
    : false;
const artifacts = new URL("../artifacts/", import.meta.url).pathname;

const MESSAGE = "Say hello to the window";
const FIRST = "Hello from the window.";
const LAST = "ends here.";
const ANSWER = `${FIRST} This answer streams word by word and ${LAST}`;

// Runs in the page: finds elements by accessible name, types and sends the message, watches the transcript.
function pageScript() {
  return `(async () => {
  const bridge = window.__LANTERNA_BRIDGE__;
  const report = (args) => bridge.shell("test.report", args);
  const named = (name) => [...document.querySelectorAll("button, [aria-label]")].find(
    (e) => e.getAttribute("aria-label") === name || (e.tagName === "BUTTON" && e.textContent.trim() === name));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (find, ms, what, every = 100) => {
    const end = Date.now() + ms;
    for (;;) {
      const found = find();
      if (found) return found;
      if (Date.now() > end) throw new Error("timed out waiting for " + what);
      await sleep(every);
    }
  };
  const composer = () => document.querySelector('textarea[aria-label="给 Lanterna 发送消息"]');
  const reply = (text) => [...document.querySelectorAll('[role="log"] article[aria-label="Lanterna 的回复"]')]
    .find((a) => a.textContent.includes(text));
  const mine = (text) => [...document.querySelectorAll('[role="log"] article[aria-label="你的消息"]')]
    .find((a) => a.textContent.includes(text));
  const sendEnabled = () => [...document.querySelectorAll("button")]
    .some((b) => (b.getAttribute("aria-label") === "发送" || b.textContent.trim() === "发送") && !b.disabled);
  try {
    (await until(() => named("Login"), 60000, "Login")).click();
    await report({ stage: "login-clicked" });
    await until(() => named("新建工作区"), 120000, "the workbench");
    await report({ stage: "signed-in" });
    await until(() => named("已连接"), 180000, "已连接");
    await report({ stage: "connected" });
    if (!composer()) {
      const create = await until(() => named("新建会话"), 30000, "新建会话");
      create.click();
    }
    const box = await until(composer, 30000, "the composer");
    box.focus();
    // React keeps its own copy of the value: set it the way typing does, then tell it with an input event.
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(box, ${JSON.stringify(MESSAGE)});
    box.dispatchEvent(new Event("input", { bubbles: true }));
    await until(sendEnabled, 60000, "the send button to allow sending");
    await report({ stage: "typed" });
    const sent = performance.now();
    box.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", code: "Enter", keyCode: 13, which: 13, bubbles: true, cancelable: true }));
    await until(() => mine(${JSON.stringify(MESSAGE)}), 90000, "the sent message in the transcript", 20);
    await until(() => reply(${JSON.stringify(FIRST)}), 90000, "the reply's first words", 10);
    const first = performance.now() - sent;
    await until(() => reply(${JSON.stringify(LAST)}), 60000, "the reply's last words", 10);
    const last = performance.now() - sent;
    await report({ stage: "replied", first, last, text: reply(${JSON.stringify(LAST)}).textContent,
      replies: document.querySelectorAll('[role="log"] article[aria-label="Lanterna 的回复"]').length });
  } catch (e) {
    await report({ stage: "error", error: String(e) });
  }
})();`;
}

describe("desktop window chat", { skip }, () => {
  let accounts;
  let model;
  let xvfb;
  let home;
  let opener;
  let folder;
  let win;
  const nextReport = (stage, timeoutMs = 120000) => win.nextReport(stage, timeoutMs);

  async function failureShot(name) {
    await screenshot(xvfb.display, join(artifacts, name)).catch(() => {});
  }

  before(async () => {
    mkdirSync(artifacts, { recursive: true });
    model = await startModel({ script: [{ text: ANSWER, rate: 20 }] });
    accounts = await startAccounts();
    xvfb = await startXvfb();
    home = freshHome();
    opener = recordingOpener(home.root);
    folder = writeProject(join(home.root, "projects", "winchat"), model.baseURL);
    // The workspace is made natively beforehand, in the same home the window then starts in.
    const serve = await startServe({ env: { ...home.env, LANTERNA_ACCOUNT_ORIGIN: accounts.origin } });
    try {
      const created = await ipc(serve, "workspace_create", { folderPath: folder, name: "Window chat", preset: "minimal" });
      assert.equal(created.status, 200, JSON.stringify(created.body));
    } finally {
      await serve.stop();
    }
    const script = join(home.root, "script.js");
    writeFileSync(script, pageScript());
    win = startWindowApp({
      display: xvfb.display,
      script,
      env: {
        ...home.env,
        PATH: opener.pathBefore(enginePath(engine)),
        LANTERNA_ACCOUNT_ORIGIN: accounts.origin,
      },
    });
  });

  after(async () => {
    await win?.stop();
    await xvfb?.stop();
    await accounts?.stop();
    await model?.close();
    home?.cleanup();
  });

  test("a message typed into the composer and sent with Enter gets the model's reply in the transcript", async () => {
    try {
      const clicked = await nextReport("login-clicked");
      assert.equal(clicked.stage, "login-clicked", JSON.stringify(clicked));
      const end = Date.now() + 30000;
      let loginUrl;
      while (!(loginUrl = opener.opened().find((u) => u.startsWith(`${accounts.origin}/login?attempt=`))) && Date.now() < end)
        await new Promise((r) => setTimeout(r, 100));
      assert.ok(loginUrl, `the window opened no login page: ${opener.opened()}`);
      await confirmLogin(loginUrl, { displayName: "Window chat" });
      const connected = await nextReport("connected", 300000);
      assert.equal(connected.stage, "connected", JSON.stringify(connected));
      // The engine's first turn also loads its model adapter.
      const replied = await nextReport("replied", 300000);
      assert.equal(replied.stage, "replied", JSON.stringify(replied));
      assert.ok(replied.text.includes(ANSWER), replied.text);
      assert.equal(replied.replies, 1);
      assert.equal(lastUserText(model.turns[0].body), MESSAGE);
      console.error(`# window chat: Enter → first reply words ${replied.first.toFixed(0)} ms`);
      console.error(`# window chat: Enter → last reply words ${replied.last.toFixed(0)} ms (model streams at 20 tokens/s)`);
      await screenshot(xvfb.display, join(artifacts, "window-chat-replied.png"));
    } catch (e) {
      await failureShot("window-chat-failure.png");
      throw e;
    }
  });
});
