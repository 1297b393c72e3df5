// The chat of `lanterna serve` in headless Chromium, against the real engine driven by the scripted model:
// streaming, permission and question cards, the to-do panel, slash commands, attachments, compaction, stop,
// resend and regenerate, the submit time-out, the reload notice and a session found again after a restart.
// Everything is found by role and accessible name. Skips with a reason without the engine, without a built
// interface, or when the interface has no chat composer yet.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { signedInToken, startAccounts, storeAccountToken } from "../lib/accounts.mjs";
import { launchContext } from "../lib/browser.mjs";
import { engineBin, engineOnPath, writeProject } from "../lib/engine.mjs";
import { lastUserText, startModel } from "../lib/model.mjs";
import { ipc, removeTree, startServe } from "../lib/serve.mjs";

const COMPOSER = "给 Lanterna 发送消息";
const MINE = "你的消息";
const REPLY = "Lanterna 的回复";
const INTERRUPTED = "回复已中断，以上是中断前已显示的内容。";
// A 1×1 transparent PNG.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==",
  "base64",
);

let skipReason = null;
let model;
let accounts;
let accountToken;
let server;
let project;
let browser;
let page;
const binRoot = mkdtempSync(join(tmpdir(), "lanterna-e2e-engine-"));
const leftovers = [binRoot];

async function startLanterna(home = null) {
  const env = { ...engineOnPath(binRoot), LANTERNA_ACCOUNT_ORIGIN: accounts.origin, ...(home ? home.env : {}) };
  return startServe({ env });
}

/**
 * The selected workspace's engine comes up with the interface; if it has not after a while, selecting the
 * workspace (and at last starting it directly) brings it up, so the chat tests do not hang on start-up.
 */
async function waitForEngine() {
  const started = Date.now();
  let step = 0;
  for (;;) {
    const info = (await ipc(server, "engine_info")).body;
    if (info.running && info.baseUrl) {
      if (step) console.error(`# the engine came up after ${step === 1 ? "selecting the workspace" : "engine_start"}`);
      return info;
    }
    const waited = Date.now() - started;
    if (step === 0 && waited > 10000) {
      step = 1;
      await page.getByRole("button", { name: "Chat", exact: true }).click({ timeout: 5000 }).catch(() => {});
    } else if (step === 1 && waited > 40000) {
      step = 2;
      // The same native steps the interface takes when it activates a workspace.
      const list = (await ipc(server, "workspace_bootstrap")).body;
      const id = list.workspaces?.find((w) => w.path === project.dir)?.id;
      if (id) await ipc(server, "workspace_set_runtime_active", { workspaceId: id });
      const res = await ipc(server, "engine_start", { projectDir: project.dir, runtime: "direct", workspacePaths: [project.dir] });
      if (res.status !== 200) throw new Error(`engine_start: ${JSON.stringify(res.body)}`);
    }
    if (waited > 120000) throw new Error(`the workspace's engine did not start: ${info.lastStderr ?? ""}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

async function openInterface() {
  browser = await launchContext();
  await browser.context.addInitScript(storeAccountToken, accountToken);
  page = await browser.context.newPage();
  await page.goto(`${server.origin}#token=${server.token}`);
  await page.waitForFunction(() => document.documentElement.dataset.lanternaReady === "1", null, { timeout: 30000 });
  await waitForEngine();
}

const composer = () => page.getByRole("textbox", { name: COMPOSER });
const transcript = () => page.getByRole("log");
const replies = () => transcript().getByRole("article", { name: REPLY });
const mine = () => transcript().getByRole("article", { name: MINE });

/** An empty new session with its composer ready. */
async function newSession() {
  await page.getByRole("button", { name: "新建会话" }).first().click();
  await composer().waitFor({ timeout: 15000 });
}

async function send(text) {
  await composer().click();
  await composer().fill(text);
  // Enter sends once the composer can: the workspace's models are known.
  await page.waitForFunction(
    () => [...document.querySelectorAll("button")].some((b) => b.textContent?.trim() === "发送" && !b.disabled),
    null,
    { timeout: 30000 },
  );
  await composer().press("Enter");
}

/** A to-do list of three steps, one done and one under way, and the model turn that writes a list. */
const PLAN = [
  { id: "1", content: "Read the brief", status: "completed", priority: "high" },
  { id: "2", content: "Write the code", status: "in_progress", priority: "high" },
  { id: "3", content: "Run the tests", status: "pending", priority: "medium" },
];
const todoTurn = (todos) => ({ toolCalls: [{ name: "todowrite", arguments: { todos } }] });

/** The model's answer requests after `from` (title requests left out). */
const turnsSince = (from) => model.turns.slice(from);

before(async () => {
  if (!engineBin()) {
    skipReason = "LANTERNA_TEST_ENGINE is not set (scripts/install-test-engine.sh)";
    return;
  }
  model = await startModel();
  accounts = await startAccounts();
  accountToken = await signedInToken(accounts);
  server = await startLanterna();
  const page0 = await (await fetch(server.origin)).text();
  if (page0.includes("The interface was not built")) {
    skipReason = "the interface was not built into this executable";
    return;
  }
  const dir = join(server.home.root, "projects", "chat");
  writeProject(dir, model.baseURL, {
    config: { permission: { bash: "ask" } },
    files: {
      ".opencode/command/greet.md": "---\ndescription: Greet someone by name\n---\nSay hello to $ARGUMENTS politely.\n",
      "docs/meeting-notes.md": "# Notes\n",
    },
  });
  project = { root: server.home.root, dir };
  const created = await ipc(server, "workspace_create", { folderPath: dir, name: "Chat", preset: "minimal" });
  assert.equal(created.status, 200, JSON.stringify(created.body));
  await openInterface();
  await newSession();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await accounts?.stop();
  await model?.close();
  for (const dir of leftovers) removeTree(dir);
});

/** Runs a test only when the chat is there to test. */
function chatTest(name, body, options = {}) {
  test(name, options, async (t) => {
    if (skipReason) return t.skip(skipReason);
    await newSession();
    try {
      await body(t);
    } catch (e) {
      // What the page showed is the fastest way to see why.
      const file = join(tmpdir(), `lanterna-chat-failure-${name.replace(/[^a-z0-9]+/gi, "-").slice(0, 60)}.png`);
      await page?.screenshot({ path: file }).catch(() => {});
      console.error(`# screenshot of the failure: ${file}`);
      throw e;
    }
  });
}

describe("chat", () => {
  chatTest("an answer streams into the transcript under the person's message", async () => {
    const from = model.turns.length;
    model.reset([{ text: "Streaming answer arrives word by word and ends here.", rate: 40 }]);
    await send("Tell me something");
    // The engine's first turn also fetches its model adapter.
    await mine().filter({ hasText: "Tell me something" }).waitFor({ timeout: 90000 });
    // Partway through, the reply already shows some words but not yet the last ones.
    await replies().filter({ hasText: "Streaming answer" }).waitFor({ timeout: 15000 });
    await replies().filter({ hasText: "ends here." }).waitFor({ timeout: 30000 });
    assert.equal(lastUserText(turnsSince(from)[0].body), "Tell me something");
    assert.equal(await replies().count(), 1);
  });

  chatTest("a bash call asks first; the buttons wait 400 ms; allowing once runs it and the reply streams", async () => {
    model.reset([
      { toolCalls: [{ name: "bash", arguments: { command: "echo ran > ran.txt", description: "Write a marker file" } }] },
      { text: "The command ran." },
    ]);
    await send("Run the command");
    // Read in the page, in the first frame that shows all three buttons: a round trip from here could miss 400 ms.
    const firstSeen = await page.waitForFunction(
      () => {
        const named = (n) =>
          [...document.querySelectorAll("button")].find((b) => (b.getAttribute("aria-label") ?? b.textContent?.trim()) === n);
        const found = ["拒绝", "允许一次", "本会话内允许"].map(named);
        if (found.some((b) => !b)) return false;
        return found.map((b) => b.disabled || b.getAttribute("aria-disabled") === "true");
      },
      null,
      { timeout: 30000, polling: "raf" },
    );
    assert.deepEqual(await firstSeen.jsonValue(), [true, true, true], "no answer in the card's first 400 ms");
    await page.getByText("需要授权").first().waitFor({ timeout: 5000 });
    const buttons = ["拒绝", "允许一次", "本会话内允许"].map((name) => page.getByRole("button", { name, exact: true }));
    await page.waitForFunction(
      () => ["允许一次"].every((n) => [...document.querySelectorAll("button")].some((b) => b.textContent?.trim() === n && !b.disabled)),
      null,
      { timeout: 5000 },
    );
    assert.equal(existsSync(join(project.dir, "ran.txt")), false, "nothing runs before the answer");
    await buttons[1].click();
    await replies().filter({ hasText: "The command ran." }).waitFor({ timeout: 30000 });
    assert.equal(readFileSync(join(project.dir, "ran.txt"), "utf8").trim(), "ran");
    await page.getByText("需要授权").waitFor({ state: "detached", timeout: 10000 });
  });

  chatTest("a single-choice question submits on the click of an option", async () => {
    const from = model.turns.length;
    model.reset([
      {
        toolCalls: [
          {
            name: "question",
            arguments: {
              questions: [
                {
                  header: "Colour",
                  question: "Which colour should the button be?",
                  options: [
                    { label: "Crimson", description: "A warm red" },
                    { label: "Teal", description: "A cool green-blue" },
                  ],
                  multiple: false,
                  custom: false,
                },
              ],
            },
          },
        ],
      },
      { text: "Teal it is." },
    ]);
    await send("Ask me about the colour");
    await page.getByText("Which colour should the button be?", { exact: true }).waitFor({ timeout: 30000 });
    const teal = page.getByRole("button", { name: /Teal/ });
    await page.waitForTimeout(500); // controls arm 400 ms after the question appears
    await teal.click();
    // The engine's question tool may not pass `custom: false` on; with a free-text field the choice waits for 提交.
    const submit = page.getByRole("button", { name: "提交", exact: true });
    if (await submit.isVisible().catch(() => false)) await submit.click();
    await replies().filter({ hasText: "Teal it is." }).waitFor({ timeout: 30000 });
    const followUp = turnsSince(from).at(-1).body.messages;
    const tool = followUp.filter((m) => m.role === "tool").map((m) => JSON.stringify(m.content));
    assert.ok(tool.some((c) => c.includes("Teal")), `the answer reached the model: ${tool.join(" | ")}`);
  });

  chatTest("a to-do list fills the to-do panel with its progress", async () => {
    model.reset([
      todoTurn(PLAN),
      { text: "Plan made." },
    ]);
    await send("Plan the work");
    await page.getByText("1 / 3 steps complete").waitFor({ timeout: 30000 });
    for (const item of ["Read the brief", "Write the code", "Run the tests"]) {
      await page.getByText(item, { exact: true }).first().waitFor({ timeout: 5000 });
    }
    // The turn ends before the next test scripts the model: a follow-up request still in flight would take its script.
    await replies().filter({ hasText: "Plan made." }).waitFor({ timeout: 30000 });
  });

  chatTest("a project slash command with arguments sends its expanded template", async () => {
    const from = model.turns.length;
    model.reset([{ text: "Hello, Ada." }]);
    await composer().click();
    await composer().pressSequentially("/greet");
    // The picker offers the command; applying it turns it into a chip, then the arguments follow.
    // The option itself, not the typed text, which matches "/greet" before the engine's command list arrives.
    await page.getByRole("option").filter({ hasText: "/greet" }).first().waitFor({ timeout: 15000 });
    await composer().press("Enter");
    await composer().pressSequentially("Ada");
    await composer().press("Enter");
    await replies().filter({ hasText: "Hello, Ada." }).waitFor({ timeout: 30000 });
    assert.match(lastUserText(turnsSince(from).at(-1).body), /Say hello to Ada politely\./);
  });

  chatTest("an attached PNG goes to the engine as an image with the text", async () => {
    const from = model.turns.length;
    model.reset([{ text: "A tiny image." }]);
    const input = page.getByLabel("选择附件文件", { exact: true });
    await input.setInputFiles({ name: "dot.png", mimeType: "image/png", buffer: PNG });
    await page.getByText("dot.png").first().waitFor({ timeout: 10000 });
    await send("What is in the picture?");
    await replies().filter({ hasText: "A tiny image." }).waitFor({ timeout: 30000 });
    const user = turnsSince(from)[0].body.messages.filter((m) => m.role === "user").at(-1);
    const parts = Array.isArray(user.content) ? user.content : [{ type: "text", text: user.content }];
    assert.ok(parts.some((p) => p.type === "text" && p.text.includes("What is in the picture?")), JSON.stringify(parts).slice(0, 300));
    assert.ok(
      parts.some((p) => p.type === "image_url" && String(p.image_url?.url ?? p.image_url).startsWith("data:image/png;base64,")),
      `an image part: ${JSON.stringify(parts).slice(0, 300)}`,
    );
  });

  chatTest("/compact summarises the session through the model", async () => {
    model.reset([{ text: "First answer before compaction." }, { text: "Summary of the conversation so far." }]);
    await send("Say something first");
    await replies().filter({ hasText: "First answer before compaction." }).waitFor({ timeout: 30000 });
    const from = model.turns.length;
    await composer().click();
    await composer().pressSequentially("/compact");
    await page.getByRole("option").filter({ hasText: "/compact" }).first().waitFor({ timeout: 15000 });
    await composer().press("Enter");
    await composer().press("Enter");
    await model.waitForTurns(from + 1, 30000);
    await transcript().getByText("Summary of the conversation so far.").first().waitFor({ timeout: 30000 });
  });

  chatTest("stop ends a streaming answer and closes the model's stream", async () => {
    const from = model.turns.length;
    model.reset([{ tokens: 3000, rate: 20 }]);
    await send("Write forever");
    await replies().filter({ hasText: "w3" }).waitFor({ timeout: 30000 });
    await page.getByRole("button", { name: "停止" }).click();
    await page.waitForFunction(() => ![...document.querySelectorAll("button")].some((b) => b.textContent?.trim() === "停止" || b.getAttribute("aria-label") === "停止"), null, {
      timeout: 15000,
    });
    const deadline = Date.now() + 10000;
    while (turnsSince(from)[0].finishedAt === null && Date.now() < deadline) await page.waitForTimeout(100);
    assert.notEqual(turnsSince(from)[0].finishedAt, null, "the engine closed the model's stream");
    const shown = await replies().last().textContent();
    assert.ok(!shown.includes("w2999"), "the answer stopped short of its end");
  });

  chatTest(
    "the engine dies mid-stream: the screen says so, the draft stays, and the session goes on once it is back",
    async () => {
      const before = (await ipc(server, "engine_info")).body;
      assert.ok(Number.isInteger(before.pid) && before.pid > 0, JSON.stringify(before));
      model.reset([{ tokens: 3000, rate: 20 }, { text: "Back and answering." }]);
      await send("Write for a while");
      await replies().filter({ hasText: "w12" }).waitFor({ timeout: 30000 });
      const cut = replies().filter({ hasText: "w12" });
      process.kill(before.pid, "SIGKILL");
      const shownBefore = "w0 w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12";
      const notice = page.getByRole("status").filter({ hasText: "本地运行时意外停止" });
      await notice.waitFor({ timeout: 15000 });
      await composer().fill("Are you back?");
      // The supervisor starts the engine again; the notice goes and the run that died is no longer shown as running.
      await notice.waitFor({ state: "detached", timeout: 90000 });
      const after = (await ipc(server, "engine_info")).body;
      assert.notEqual(after.pid, before.pid);
      await page.getByRole("button", { name: "停止" }).waitFor({ state: "detached", timeout: 15000 });
      // The answer that died with the engine is not shown as still coming.
      await transcript().getByRole("status").waitFor({ state: "detached", timeout: 15000 });
      assert.equal(await composer().inputValue(), "Are you back?");
      await composer().press("Enter");
      await replies().filter({ hasText: "Back and answering." }).waitFor({ timeout: 60000 });
      assert.equal(await composer().inputValue(), "");
      // The words that were shown before the engine died are still there, marked as cut short, also after a reload.
      await cut.getByRole("note").filter({ hasText: INTERRUPTED }).waitFor({ timeout: 15000 });
      assert.ok((await cut.textContent()).includes(shownBefore), `kept: ${(await cut.textContent()).slice(0, 200)}`);
      await page.reload();
      await page.waitForFunction(() => document.documentElement.dataset.lanternaReady === "1", null, { timeout: 30000 });
      await cut.getByRole("note").filter({ hasText: INTERRUPTED }).waitFor({ timeout: 60000 });
      assert.ok((await cut.textContent()).includes(shownBefore), "kept after a reload");
    },
    { timeout: 240000 },
  );

  chatTest(
    "a model that is out of service: the screen shows the engine's retries with the provider's error, and stop ends the run",
    async () => {
      const from = model.turns.length;
      model.down({ status: 503, message: "Upstream model is out of service" });
      try {
        await send("Is anyone there?");
        const notice = page.getByRole("status").filter({ hasText: /模型请求失败，正在重试（第 \d+ 次）/ });
        await notice.waitFor({ timeout: 60000 });
        assert.match(await notice.textContent(), /Upstream model is out of service|503|Service Unavailable/i);
        assert.match(await notice.textContent(), /秒后再次尝试|正在再次尝试/);
        // The engine tries again on its own: a later attempt is counted.
        await page.getByRole("status").filter({ hasText: /正在重试（第 ([2-9]|\d\d+) 次）/ }).waitFor({ timeout: 60000 });
        assert.ok(turnsSince(from).length >= 2, `the model saw ${turnsSince(from).length} attempts`);
        await page.getByRole("button", { name: "停止", exact: true }).click();
        await notice.waitFor({ state: "detached", timeout: 15000 });
        await page.getByRole("button", { name: "停止", exact: true }).waitFor({ state: "detached", timeout: 15000 });
      } finally {
        model.down(null);
      }
    },
    { timeout: 180000 },
  );

  chatTest("resend repeats the person's message; regenerate asks the model again", async () => {
    model.reset([{ text: "First take." }, { text: "Second take." }, { text: "Third take." }]);
    await send("Give me a take");
    await replies().filter({ hasText: "First take." }).waitFor({ timeout: 30000 });

    let from = model.turns.length;
    await replies().last().getByRole("button", { name: "重新生成回复" }).click();
    await replies().filter({ hasText: "Second take." }).waitFor({ timeout: 30000 });
    await page.getByText("已重新生成回复。").first().waitFor({ timeout: 10000 });
    assert.equal(lastUserText(turnsSince(from)[0].body), "Give me a take");

    from = model.turns.length;
    await mine().last().getByRole("button", { name: "重新发送消息" }).click();
    await replies().filter({ hasText: "Third take." }).waitFor({ timeout: 30000 });
    await page.getByText("已重新发送消息。").first().waitFor({ timeout: 10000 });
    assert.equal(lastUserText(turnsSince(from)[0].body), "Give me a take");
  });

  chatTest(
    "a prompt the engine never answers ends in the submit time-out notice and one error turn",
    async () => {
      // The engine accepts prompts at once and waits for the model on its own; a prompt request that gets no
      // answer at all needs an engine that has stopped responding: pause it until the notice has shown.
      const info = (await ipc(server, "engine_info")).body;
      assert.ok(Number.isInteger(info.pid) && info.pid > 0, JSON.stringify(info));
      model.reset([{ text: "Here." }, { text: "Back again." }]);
      await send("Hello");
      await replies().filter({ hasText: "Here." }).waitFor({ timeout: 30000 });
      process.kill(info.pid, "SIGSTOP");
      try {
        await send("Are you there?");
        // The prompt request's own time-out (60 s), then the 12 s grace before the error turn.
        await page.getByText("请求已超时，正在等待工作线程是否继续执行。").first().waitFor({ timeout: 75000 });
        await page.getByText("请求超时", { exact: true }).first().waitFor({ timeout: 20000 });
      } finally {
        try {
          process.kill(info.pid, "SIGCONT");
        } catch {
          // Already replaced by a new engine.
        }
      }
      await page.getByRole("button", { name: "停止" }).click({ timeout: 5000 }).catch(() => {});
    },
    { timeout: 150000 },
  );

  chatTest(
    "a session is found again after lanterna serve restarts with the same home",
    async () => {
      model.reset([{ text: "Remember this answer." }]);
      model.setTitle("Session to find again");
      await send("A session to find again");
      await replies().filter({ hasText: "Remember this answer." }).waitFor({ timeout: 30000 });
      const home = server.home;
      await browser.close();
      // Stop without removing the home, then start again on it.
      const exited = new Promise((r) => server.child.once("exit", r));
      server.child.kill("SIGTERM");
      await exited;
      leftovers.push(home.root);
      server = await startLanterna(home);
      await openInterface();
      // The selected workspace lists its sessions in the sidebar.
      const row = page.getByRole("link", { name: /Session to find again|A session to find again/ }).first();
      await row.waitFor({ timeout: 30000 });
      await row.click();
      await replies().filter({ hasText: "Remember this answer." }).waitFor({ timeout: 30000 });
    },
    { timeout: 180000 },
  );

  chatTest("the agent writing a SKILL.md raises the reload notice", async () => {
    model.reset([
      {
        toolCalls: [
          {
            name: "write",
            arguments: {
              filePath: join(project.dir, ".opencode/skills/x/SKILL.md"),
              content: "---\nname: x\ndescription: A skill written by the agent\n---\nDo x.\n",
            },
          },
        ],
      },
      { text: "Skill written." },
    ]);
    // Watched from the send on: with no run left, the engine reloads at once and the notice goes with it, which
    // can be before the reply is on the screen.
    const notice = page.getByText(/Skill "x" 已更新，重新加载后可用。|Skills 已变更，重新加载后生效。/).first().waitFor({ timeout: 45000 });
    await send("Write a skill named x");
    await replies().filter({ hasText: "Skill written." }).waitFor({ timeout: 30000 });
    assert.ok(existsSync(join(project.dir, ".opencode/skills/x/SKILL.md")));
    await notice;
  });
});

/** A long answer: `count` short paragraphs, each starting with its own word (`tag` and its number). */
const longAnswer = (tag, count = 60) => Array.from({ length: count }, (_, i) => `${tag}${i} is one line of a long answer.`).join("\n\n");

/**
 * Whether `needle` shows on screen inside the transcript: inside the log's box, inside the window, and not
 * covered by anything (the to-do panel, a card, the composer).
 */
function shownInLog(needle) {
  const log = document.querySelector('[role="log"]');
  if (!log) return false;
  const box = log.getBoundingClientRect();
  const walker = document.createTreeWalker(log, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (!n.data.includes(needle)) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    const r = range.getBoundingClientRect();
    if (r.height === 0 || r.top < box.top - 1 || r.bottom > box.bottom + 1 || r.bottom > window.innerHeight) continue;
    const hit = document.elementFromPoint(r.left + Math.min(4, r.width / 2), r.top + r.height / 2);
    if (hit && log.contains(hit)) return true;
  }
  return false;
}

/** Whether the bottom edge of the transcript's last row shows on screen, not covered by the dock below it. */
function lastRowEndShown() {
  const log = document.querySelector('[role="log"]');
  const rows = log ? [...log.querySelectorAll("[data-index]")] : [];
  if (rows.length === 0) return false;
  const last = rows.reduce((a, b) => (Number(b.dataset.index) > Number(a.dataset.index) ? b : a));
  const r = last.getBoundingClientRect();
  const box = log.getBoundingClientRect();
  const y = r.bottom - 4;
  if (y < box.top || y > box.bottom || y > window.innerHeight) return false;
  const hit = document.elementFromPoint(r.left + r.width / 2, y);
  return !!hit && log.contains(hit);
}

const waitShown = (needle, timeout = 15000) => page.waitForFunction(shownInLog, needle, { timeout });
const isShown = (needle) => page.evaluate(shownInLog, needle);
const focusedName = () =>
  page.evaluate(() => {
    const el = document.activeElement;
    return el ? (el.getAttribute("aria-label") ?? el.textContent?.trim() ?? el.tagName) : null;
  });

describe("the transcript and the keyboard", () => {
  // The tests above end with the engine reloading its configuration: start from a page opened on a settled engine.
  before(async () => {
    if (skipReason) return;
    await new Promise((r) => setTimeout(r, 2000));
    await waitForEngine();
    await browser.close();
    await openInterface();
  });

  chatTest(
    "the view follows a streaming answer, stays where the person scrolled to, and comes back for their next message",
    async () => {
      model.reset([{ text: longAnswer("alpha"), rate: 80 }, { text: longAnswer("beta"), rate: 40 }, { text: "Short final answer." }]);
      model.setTitle("Long transcript");
      await send("Write a long answer");
      await waitShown("alpha59", 60000);
      await send("Another long one");
      await waitShown("beta3", 30000);
      // The person scrolls up while the answer still streams: the view stays there.
      const log = transcript();
      await log.hover();
      await page.mouse.wheel(0, -1500);
      await page.waitForFunction(() => {
        const el = document.querySelector('[role="log"]');
        return el && el.scrollHeight - el.scrollTop - el.clientHeight > 600;
      });
      const from = model.turns.length;
      await page.getByRole("button", { name: "停止" }).waitFor({ state: "detached", timeout: 30000 });
      assert.equal(await isShown("beta59"), false, "the end did not pull the view down after the person scrolled up");
      // Their own next message comes into view, and so does the answer to it.
      await send("Back to the end");
      await waitShown("Back to the end");
      await model.waitForTurns(from + 1);
      await waitShown("Short final answer.", 30000);

      // Opened again from the sidebar, the session shows its latest message, not its first.
      await newSession();
      await page.getByRole("link", { name: /Long transcript|Write a long answer/ }).first().click();
      await waitShown("Short final answer.", 30000);
      assert.equal(await isShown("Write a long answer"), false);
    },
    { timeout: 180000 },
  );

  chatTest("Ctrl+F brings the hit it marks into view instead of jumping to the top", async () => {
    model.reset([{ text: `${longAnswer("gamma", 40)}\n\nThe zebracode is here.\n\n${longAnswer("kappa", 40)}` }, { text: longAnswer("delta") }]);
    await send("First long answer");
    await waitShown("kappa39", 30000);
    await send("Second long answer");
    await waitShown("delta59", 30000);
    await page.keyboard.press("Control+f");
    const field = page.getByRole("textbox", { name: "搜索会话内容" });
    await field.fill("zebracode");
    await page.getByText("1 / 1", { exact: true }).waitFor({ timeout: 10000 });
    await page.waitForFunction(
      () => {
        const mark = document.querySelector('[role="log"] mark');
        const log = document.querySelector('[role="log"]');
        if (!mark || !log) return false;
        const r = mark.getBoundingClientRect();
        const box = log.getBoundingClientRect();
        return r.top >= box.top && r.bottom <= Math.min(box.bottom, window.innerHeight);
      },
      null,
      { timeout: 10000 },
    );
    assert.equal(await isShown("gamma0 "), false, "the view went to the hit, not to the top");
    assert.equal(await isShown("delta59"), false, "the view left the end for the hit");
    await field.press("Escape");
  });

  chatTest(
    "at 800×600 the transcript ends above the to-do panel and the composer, and follows a question card",
    async () => {
      await page.setViewportSize({ width: 800, height: 600 });
      try {
        model.reset([
          todoTurn([...PLAN, { id: "4", content: "Ship it", status: "pending", priority: "low" }]),
          { text: `${longAnswer("epsilon", 30)}\n\nPlan made.` },
          {
            toolCalls: [
              {
                name: "question",
                arguments: {
                  questions: [
                    {
                      header: "Next",
                      question: "Which step comes next?",
                      options: [
                        { label: "Tests", description: "Run them" },
                        { label: "Ship", description: "Ship it" },
                      ],
                      multiple: false,
                    },
                  ],
                },
              },
            ],
          },
          { text: "Tests then." },
        ]);
        await send("Plan the work");
        await page.getByText("1 / 4 steps complete").waitFor({ timeout: 30000 });
        await waitShown("Plan made.", 30000);
        // The last answer's own actions are reachable, above the panel.
        const regenerate = replies().last().getByRole("button", { name: "重新生成回复" });
        await regenerate.waitFor({ timeout: 10000 });
        const panel = await page.getByRole("region", { name: "待办步骤" }).boundingBox();
        const actions = await regenerate.boundingBox();
        assert.ok(actions.y + actions.height <= panel.y, `actions end at ${actions.y + actions.height}, the panel starts at ${panel.y}`);
        const logBox = await transcript().boundingBox();
        assert.ok(actions.y + actions.height <= logBox.y + logBox.height + 1, "the actions show inside the transcript");
        assert.ok(logBox.height >= 150, `the transcript keeps room to read: ${logBox.height}px`);

        // A question card appears below the transcript: the transcript's end stays in view above it.
        await send("Ask me what is next");
        await page.getByText("Which step comes next?", { exact: true }).waitFor({ timeout: 30000 });
        await page.waitForFunction(lastRowEndShown, null, { timeout: 10000 });
        const card = page.getByRole("region", { name: "Next" });
        await page.waitForFunction(() => document.activeElement?.closest('[role="region"]')?.textContent?.includes("Which step comes next?"), null, {
          timeout: 5000,
        });
        await page.waitForTimeout(500); // the options arm 400 ms after the card appears
        await card.getByRole("button", { name: /Tests/ }).click();
        const submit = card.getByRole("button", { name: "提交", exact: true });
        if (await submit.isVisible().catch(() => false)) await submit.click();
        await replies().filter({ hasText: "Tests then." }).waitFor({ timeout: 30000 });
      } finally {
        await page.setViewportSize({ width: 1180, height: 820 });
      }
    },
    { timeout: 150000 },
  );

  chatTest("focus: 新建会话 and the first message keep the composer focused; a permission card takes it", async () => {
    await page.getByRole("button", { name: "新建会话" }).first().click();
    await page.waitForFunction((name) => document.activeElement?.getAttribute("aria-label") === name, COMPOSER, { timeout: 10000 });
    model.reset([{ text: "First answer." }]);
    await send("The first message");
    await page.waitForURL(/\/session\/ses/, { timeout: 30000 });
    await replies().filter({ hasText: "First answer." }).waitFor({ timeout: 30000 });
    assert.equal(await focusedName(), COMPOSER, "the new session's composer has focus");

    // The skip link is the page's first Tab stop and leads to the composer.
    const first = await page.evaluate(
      () => document.querySelector('a[href], button:not([disabled]), input, textarea, select, [tabindex]:not([tabindex="-1"])')?.textContent,
    );
    assert.equal(first?.trim(), "跳到输入框");
    await page.getByRole("link", { name: "跳到输入框" }).focus();
    await page.keyboard.press("Enter");
    assert.equal(await focusedName(), COMPOSER);

    model.reset([{ toolCalls: [{ name: "bash", arguments: { command: "echo hi", description: "Say hi" } }] }, { text: "Said hi." }]);
    await send("Run a command");
    await page.getByText("需要授权").first().waitFor({ timeout: 30000 });
    await page.waitForFunction(() => document.activeElement?.closest('[role="region"]')?.textContent?.includes("需要授权"), null, {
      timeout: 5000,
    });
    // Focus on the card answers nothing by itself: its buttons still wait for the arming delay.
    await page.getByRole("button", { name: "允许一次", exact: true }).click({ timeout: 5000 });
    await replies().filter({ hasText: "Said hi." }).waitFor({ timeout: 30000 });
    await page.waitForFunction((name) => document.activeElement?.getAttribute("aria-label") === name, COMPOSER, { timeout: 5000 });
  });

  chatTest("the palette moves a highlight with the arrow keys, runs it with Enter, and searches sessions afresh", async () => {
    await page.keyboard.press("Control+k");
    const palette = page.getByRole("dialog", { name: "快捷操作" });
    await palette.waitFor();
    const selected = () => palette.getByRole("option", { selected: true }).textContent();
    assert.equal(await selected(), "新建会话");
    // Renaming needs an open session and compacting is never offered here: the highlight passes over both.
    await page.keyboard.press("ArrowDown");
    assert.equal(await selected(), "搜索会话");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("ArrowUp");
    assert.equal(await selected(), "连接模型服务", "Arrow Up wraps to the last row");

    // Enter runs the filtered item: the search mode opens with an empty query and lists the sessions.
    await page.keyboard.type("搜索");
    assert.equal(await selected(), "搜索会话");
    await page.keyboard.press("Enter");
    const search = page.getByRole("dialog", { name: "搜索会话" });
    await search.waitFor();
    assert.equal(await search.getByRole("combobox").inputValue(), "");
    await search.getByRole("option").first().waitFor({ timeout: 5000 });
    assert.equal(await search.getByText("没有匹配的会话").count(), 0);
    await page.keyboard.press("Escape");
    await search.waitFor({ state: "detached" });

    // 新建会话 from the palette lands in the new session's composer.
    await page.keyboard.press("Control+k");
    await page.keyboard.type("新建");
    await page.keyboard.press("Enter");
    await palette.waitFor({ state: "detached" });
    await page.waitForFunction((name) => document.activeElement?.getAttribute("aria-label") === name, COMPOSER, { timeout: 10000 });
  });

  chatTest("@ offers the workspace's files and no internal agents; choosing one sends it as a mention", async () => {
    await composer().click();
    await composer().pressSequentially("@");
    const options = page.getByRole("option");
    await options.filter({ hasText: "docs/meeting-notes.md" }).first().waitFor({ timeout: 15000 });
    const labels = await options.allTextContents();
    for (const internal of ["@compaction", "@summary", "@title"]) {
      assert.ok(!labels.some((l) => l.includes(internal)), `${internal} is not offered: ${labels.join(" | ")}`);
    }
    await composer().pressSequentially("meeting");
    await options.filter({ hasText: "@docs/meeting-notes.md" }).first().waitFor({ timeout: 15000 });
    const from = model.turns.length;
    model.reset([{ text: "Read the notes." }]);
    await composer().press("Enter");
    await page.getByRole("button", { name: "移除 @docs/meeting-notes.md" }).waitFor({ timeout: 5000 });
    await send("summarise these");
    await replies().filter({ hasText: "Read the notes." }).waitFor({ timeout: 30000 });
    assert.match(JSON.stringify(turnsSince(from)[0].body.messages), /meeting-notes\.md/);
  });

  chatTest("a text file becomes a chip; the inbox toast and link name the file actually written", async () => {
    const notes = { name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("some notes\n") };
    await page.getByLabel("选择附件文件", { exact: true }).setInputFiles(notes);
    const chips = page.getByRole("list", { name: "附件" });
    await chips.getByText("notes.txt", { exact: true }).waitFor({ timeout: 15000 });
    assert.equal(await composer().inputValue(), "", "no raw link in the text");
    // The same name again: the inbox keeps the first and writes the second under a new name.
    await page.getByLabel("选择上传到共享收件箱的文件", { exact: true }).setInputFiles(notes);
    await page.getByText("已上传到共享收件箱：notes (1).txt").waitFor({ timeout: 15000 });
    await chips.getByText("notes (1).txt", { exact: true }).waitFor();
    const from = model.turns.length;
    model.reset([{ text: "Got both files." }]);
    await send("Read the attached notes");
    await replies().filter({ hasText: "Got both files." }).waitFor({ timeout: 30000 });
    const sent = lastUserText(turnsSince(from)[0].body);
    assert.ok(sent.includes("[notes (1).txt](<.opencode/quillion/inbox/notes (1).txt>)"), sent);
    assert.ok(sent.includes("[notes.txt](.opencode/quillion/inbox/notes.txt)"), sent);
  });
});
