// The workbench of `lanterna serve` with the real engine: a workspace created from a folder starts its engine
// and reads "已连接"; rename, switch (no page reload), an engine killed from outside, a new workspace that answers
// without a reload, and forget.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { signedInToken, startAccounts } from "../lib/accounts.mjs";
import { newWorkspaceButton, openApp } from "../lib/app.mjs";
import { writeProject } from "../lib/engine.mjs";
import { startModel } from "../lib/model.mjs";
import { enginePath, ipc, startServe } from "../lib/serve.mjs";

const engine = process.env.LANTERNA_TEST_ENGINE;
const ENGINE_WAIT = 90000;

describe("workbench with the real engine", { skip: engine ? false : "LANTERNA_TEST_ENGINE is not set (scripts/install-test-engine.sh)" }, () => {
  let accounts;
  let model;
  let server;
  let app;
  let page;

  before(async () => {
    model = await startModel();
    accounts = await startAccounts();
    const token = await signedInToken(accounts);
    server = await startServe({
      env: { LANTERNA_ACCOUNT_ORIGIN: accounts.origin, PATH: enginePath(engine) },
    });
    app = await openApp(server, { token });
    page = app.page;
    await newWorkspaceButton(page).waitFor({ timeout: 20000 });
    await page.evaluate(() => (window.__e2eMarker = "kept"));
    // Every error text the page shows at any moment is written down: an engine that is still starting is no error.
    await page.evaluate(() => {
      window.__e2eErrors = [];
      const seen = () => {
        const text = document.body.textContent ?? "";
        for (const m of text.match(/Failed to send request[^\n]{0,80}|Failed to connect[^\n]{0,80}|Request timed out\.?/g) ?? []) {
          if (!window.__e2eErrors.includes(m)) window.__e2eErrors.push(m);
        }
      };
      new MutationObserver(seen).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
  });

  after(async () => {
    await app?.context.close();
    await server?.stop();
    await accounts?.stop();
    await model?.close();
  });

  // A workspace's row button is named by its display name and its connection label.
  const workspaceButton = (name) => page.getByRole("button", { name: new RegExp(`^${name} (已连接|未检查|检查中|不可用)$`) });
  const group = (name) => page.getByRole("listitem").filter({ has: workspaceButton(name) });
  const status = (name, label) => group(name).getByLabel(label, { exact: true });
  const workspaces = async () => (await ipc(server, "workspace_bootstrap")).body.workspaces;
  const sameDocument = () => page.evaluate(() => [window.__e2eMarker, performance.getEntriesByType("navigation").length]);

  async function createFrom(folderName, { withModel = false } = {}) {
    const folder = join(server.home.root, "projects", folderName);
    mkdirSync(folder, { recursive: true });
    if (withModel) writeProject(folder, model.baseURL);
    await newWorkspaceButton(page).click();
    const dialog = page.getByRole("dialog", { name: "新建工作区" });
    await dialog.getByLabel("文件夹路径").fill(folder);
    await dialog.getByRole("button", { name: "创建" }).click();
    // The dialog stays until the workspace's engine is up (or shows why not).
    try {
      await dialog.waitFor({ state: "detached", timeout: ENGINE_WAIT });
    } catch (e) {
      const alerts = await page.getByRole("alert").allTextContents();
      throw new Error(`the create dialog did not close; alerts: ${JSON.stringify(alerts)}; ${e.message}`);
    }
    return folder;
  }

  async function menu(name, item) {
    await page.getByRole("button", { name: `${name} 操作` }).click();
    await page.getByRole("menuitem", { name: item }).click();
  }

  test("a workspace created from a folder starts its engine and reads 已连接", async () => {
    const folder = await createFrom("alpha");
    await status("alpha", "已连接").waitFor({ timeout: ENGINE_WAIT });
    const info = (await ipc(server, "engine_info")).body;
    assert.equal(info.running, true, JSON.stringify(info));
    assert.equal(info.projectDir, folder, JSON.stringify(info));
    assert.ok((await workspaces()).some((w) => w.path === folder));
  });

  test("rename shows the new name and stores it", async () => {
    await menu("alpha", "编辑名称");
    const dialog = page.getByRole("dialog", { name: "重命名工作区" });
    await dialog.getByLabel("名称").fill("  Alpha 项目  ");
    await dialog.getByRole("button", { name: "保存" }).click();
    await dialog.waitFor({ state: "detached" });
    await group("Alpha 项目").waitFor();
    assert.equal((await workspaces()).find((w) => w.name === "alpha")?.displayName, "Alpha 项目");
  });

  test("switching between two workspaces keeps the page and connects each", async () => {
    const beta = await createFrom("beta");
    await status("beta", "已连接").waitFor({ timeout: ENGINE_WAIT });
    await workspaceButton("Alpha 项目").click();
    await status("Alpha 项目", "已连接").waitFor({ timeout: ENGINE_WAIT });
    assert.deepEqual(await page.evaluate(() => window.__e2eErrors.splice(0)), [], "no error was shown while the first answer came");
    await workspaceButton("beta").click();
    await status("beta", "已连接").waitFor({ timeout: ENGINE_WAIT });
    assert.equal((await ipc(server, "engine_info")).body.projectDir, beta);
    assert.deepEqual(await sameDocument(), ["kept", 1], "no page load happened");
  });

  test("an engine killed from outside comes back by itself, on a new process, and the workspace reads 已连接", async () => {
    const before = (await ipc(server, "engine_info")).body;
    assert.ok(Number.isInteger(before.pid) && before.pid > 0, JSON.stringify(before));
    process.kill(before.pid, "SIGKILL");
    // The native side supervises the engine: it starts a new one for the same folder.
    const end = Date.now() + ENGINE_WAIT;
    let again = before;
    while (!(again.running && again.pid && again.pid !== before.pid) && Date.now() < end) {
      await new Promise((r) => setTimeout(r, 250));
      again = (await ipc(server, "engine_info")).body;
    }
    assert.equal(again.running, true, JSON.stringify(again));
    assert.notEqual(again.pid, before.pid);
    assert.equal(again.projectDir, before.projectDir);
    await status("beta", "已连接").waitFor({ timeout: ENGINE_WAIT });
    assert.deepEqual(await sameDocument(), ["kept", 1]);
  });

  test("a new workspace answers its first message without a reload, shows no start-up error, and keeps its session across a switch", async () => {
    const composer = page.getByRole("textbox", { name: "给 Lanterna 发送消息" });
    const replies = page.getByRole("log").getByRole("article", { name: "Lanterna 的回复" });
    const send = page.getByRole("button", { name: "发送", exact: true });
    model.reset([{ text: "Gamma answers at once." }]);
    await createFrom("gamma", { withModel: true });
    await status("gamma", "已连接").waitFor({ timeout: ENGINE_WAIT });
    await composer.fill("Hello gamma");
    // Send is offered once the engine's models are known: this page follows the engine it started.
    await page.waitForFunction(() => [...document.querySelectorAll("button")].some((b) => b.textContent?.trim() === "发送" && !b.disabled), null, {
      timeout: ENGINE_WAIT,
    });
    assert.deepEqual(await page.evaluate(() => window.__e2eErrors.splice(0)), [], "no error was shown while the new engine started");
    await send.click();
    try {
      await page.getByRole("log").getByRole("article", { name: "你的消息" }).filter({ hasText: "Hello gamma" }).waitFor({ timeout: ENGINE_WAIT });
      // The engine's first turn also fetches its model adapter.
      await replies.filter({ hasText: "Gamma answers at once." }).waitFor({ timeout: 180000 });
    } catch (e) {
      const file = join(server.home.root, "..", `lanterna-workbench-send-${Date.now()}.png`);
      await page.screenshot({ path: file }).catch(() => {});
      throw new Error(`no answer; the model saw ${model.turns.length} answer requests; page errors ${JSON.stringify(app.errors)}; screenshot ${file}; ${e.message}`);
    }
    const sessionPath = new URL(page.url()).pathname;
    assert.match(sessionPath, /^\/session\/ses/);

    // Away and back: the workspace's engine starts again and its last session comes back with its answer.
    assert.deepEqual(await page.evaluate(() => window.__e2eErrors.splice(0)), [], "no error was shown while the first answer came");
    await workspaceButton("beta").click();
    await status("beta", "已连接").waitFor({ timeout: ENGINE_WAIT });
    await workspaceButton("gamma").click();
    await status("gamma", "已连接").waitFor({ timeout: ENGINE_WAIT });
    await replies.filter({ hasText: "Gamma answers at once." }).waitFor({ timeout: ENGINE_WAIT });
    assert.equal(new URL(page.url()).pathname, sessionPath);
    assert.deepEqual(await page.evaluate(() => window.__e2eErrors), [], "no error was shown while switching away and back");
    assert.deepEqual(await sameDocument(), ["kept", 1], "no page load happened");
  });

  test("forget removes the workspace from the list and from the native store", async () => {
    await menu("Alpha 项目", "移除工作区");
    const dialog = page.getByRole("alertdialog", { name: "移除工作区" });
    await dialog.getByText("从此桌面断开 Alpha 项目。").waitFor();
    await dialog.getByRole("button", { name: "移除工作区" }).click();
    await dialog.waitFor({ state: "detached", timeout: 30000 });
    await group("Alpha 项目").waitFor({ state: "detached" });
    const left = await workspaces();
    assert.deepEqual(left.map((w) => w.name), ["beta", "gamma"]);
    assert.deepEqual(await sameDocument(), ["kept", 1]);
  });
});
