// The chat's core flow in the GTK window under Xvfb: signed in through the real lanterna-accounts, a workspace
// whose project sends the real engine to the scripted model, a message typed into the composer and sent with
// Enter, and the model's words arriving in the transcript as the reply. A script in the page (test hooks) does
// the page's part and reports each stage; it also times Enter → first reply words → last reply words.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { writeProject } from "../lib/engine.mjs";
import { lastUserText, startModel } from "../lib/model.mjs";
import { enginePath, ipc, startServe } from "../lib/serve.mjs";
import { pageScript, startWindowHarness } from "../lib/window_app.mjs";
import { SIGN_IN_STEPS, confirmWindowLogin } from "../lib/window_signin.mjs";
import { PYTHON } from "../lib/xvfb.mjs";

const haveTools = ["Xvfb", "import", PYTHON].every((tool) => spawnSync("sh", ["-c", `command -v ${tool}`]).status === 0);
const engine = process.env.LANTERNA_TEST_ENGINE;
const skip = !engine
  ? "LANTERNA_TEST_ENGINE is not set (scripts/install-test-engine.sh)"
  : !haveTools
    ? "needs Xvfb and imagemagick"
    : false;

const MESSAGE = "Say hello to the window";
const FIRST = "Hello from the window.";
const LAST = "ends here.";
const ANSWER = `${FIRST} This answer streams word by word and ${LAST}`;

// Runs in the page: signs in, types and sends the message, watches the transcript.
const STEPS = `
    const composer = () => document.querySelector('textarea[aria-label="给 Lanterna 发送消息"]');
    const reply = (text) => [...document.querySelectorAll('[role="log"] article[aria-label="Lanterna 的回复"]')]
      .find((a) => a.textContent.includes(text));
    const mine = (text) => [...document.querySelectorAll('[role="log"] article[aria-label="你的消息"]')]
      .find((a) => a.textContent.includes(text));
    const sendEnabled = () => [...document.querySelectorAll("button")]
      .some((b) => (b.getAttribute("aria-label") === "发送" || b.textContent.trim() === "发送") && !b.disabled);
${SIGN_IN_STEPS}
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
      replies: document.querySelectorAll('[role="log"] article[aria-label="Lanterna 的回复"]').length });`;

describe("desktop window chat", { skip }, () => {
  let model;
  let harness;

  before(async () => {
    model = await startModel({ script: [{ text: ANSWER, rate: 20 }] });
    harness = await startWindowHarness();
    const { accounts, home, opener } = harness;
    const folder = writeProject(join(home.root, "projects", "winchat"), model.baseURL);
    // The workspace is made natively beforehand, in the same home the window then starts in.
    const serve = await startServe({ env: { ...home.env, LANTERNA_ACCOUNT_ORIGIN: accounts.origin } });
    try {
      const created = await ipc(serve, "workspace_create", { folderPath: folder, name: "Window chat", preset: "minimal" });
      assert.equal(created.status, 200, JSON.stringify(created.body));
    } finally {
      await serve.stop();
    }
    harness.startWindow(pageScript(STEPS), { PATH: opener.pathBefore(enginePath(engine)) });
  });

  after(async () => {
    await harness?.stop();
    await model?.close();
  });

  test("a message typed into the composer and sent with Enter gets the model's reply in the transcript", async () => {
    const { win } = harness;
    try {
      await confirmWindowLogin(harness, "Window chat");
      const connected = await win.nextReport("connected", 300000);
      assert.equal(connected.stage, "connected", JSON.stringify(connected));
      // The engine's first turn also loads its model adapter.
      const replied = await win.nextReport("replied", 300000);
      assert.equal(replied.stage, "replied", JSON.stringify(replied));
      assert.ok(replied.text.includes(ANSWER), replied.text);
      assert.equal(replied.replies, 1);
      assert.equal(lastUserText(model.turns[0].body), MESSAGE);
      console.error(`# window chat: Enter → first reply words ${replied.first.toFixed(0)} ms`);
      console.error(`# window chat: Enter → last reply words ${replied.last.toFixed(0)} ms (model streams at 20 tokens/s)`);
      await harness.screenshot("window-chat-replied.png");
    } catch (e) {
      await harness.screenshot("window-chat-failure.png").catch(() => {});
      throw e;
    }
  });
});
