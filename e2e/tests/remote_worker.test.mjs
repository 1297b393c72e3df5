// Remote workers against a host with its own network stack: a quillion-server and engine in a network namespace
// the test makes, reached over a veth pair. Connecting by the remote-connection editor (a wrong token first) and by
// a connect-remote link, chatting through the server's proxy, the link taken down (error state) and brought back
// ("恢复连接"), and the host vanishing while a reply streams. Skips with a reason without the engine, a built
// interface, or permission to make namespaces.
import assert from "node:assert/strict";
import { mkdtempSync, readdirSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { signedInToken, startAccounts } from "../lib/accounts.mjs";
import { deliverDeepLink, openApp } from "../lib/app.mjs";
import { engineBin, engineOnPath, writeProject } from "../lib/engine.mjs";
import { startModel } from "../lib/model.mjs";
import { createNamespace, namespaceSkipReason, startRemoteHost } from "../lib/netns.mjs";
import { ipc, removeTree, startServe } from "../lib/serve.mjs";

const COMPOSER = "给 Lanterna 发送消息";
const REPLY = "Lanterna 的回复";
const REJECTED = "Lanterna server rejected the access token.";
const FOLDER = "remote-proj";

let skipReason = null;
let namespace;
let remote;
let model;
let accounts;
let server;
let app;
let page;
let printed = "";
const roots = [];

before(async () => {
  if (!engineBin()) skipReason = "LANTERNA_TEST_ENGINE is not set (scripts/install-test-engine.sh)";
  // Opt-in until these flows have passed a full run on a machine with namespaces.
  else if (process.env.LANTERNA_E2E_REMOTE !== "1") skipReason = "remote worker flows run only with LANTERNA_E2E_REMOTE=1 (not yet verified end to end)";
  else skipReason = namespaceSkipReason();
  if (skipReason) return;
  namespace = createNamespace();
  model = await startModel({ host: namespace.near });
  const remoteRoot = mkdtempSync(join(tmpdir(), "lanterna-e2e-remote-"));
  roots.push(remoteRoot);
  const project = writeProject(join(remoteRoot, FOLDER), model.baseURL);
  remote = await startRemoteHost({ namespace, project });
  accounts = await startAccounts();
  const token = await signedInToken(accounts);
  const binRoot = mkdtempSync(join(tmpdir(), "lanterna-e2e-engine-"));
  roots.push(binRoot);
  server = await startServe({
    env: { ...engineOnPath(binRoot), LANTERNA_ACCOUNT_ORIGIN: accounts.origin, LANTERNA_TEST_HOOKS: "1" },
  });
  // What Lanterna prints from here on, to show that no token from a link is ever printed.
  server.child.stdout.on("data", (d) => (printed += d));
  server.child.stderr.on("data", (d) => (printed += d));
  if ((await (await fetch(server.origin)).text()).includes("The interface was not built")) {
    skipReason = "the interface was not built into this executable";
    return;
  }
  app = await openApp(server, { token });
  page = app.page;
});

after(async () => {
  await app?.context.close();
  await server?.stop();
  await accounts?.stop();
  await remote?.teardown();
  await namespace?.teardown();
  await model?.close();
  for (const dir of roots) removeTree(dir);
});

/** Every *.log file under `dir`. */
function logFiles(dir) {
  return readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile() && e.name.endsWith(".log"))
    .map((e) => join(e.parentPath ?? e.path, e.name));
}

const workerUrl = () => `${remote.url}/w/${remote.workerId}`;
const editor = () => page.getByRole("dialog");
const workspaceButton = (name) => page.locator("button.nav-item", { hasText: name }).first();
const composer = () => page.getByRole("textbox", { name: COMPOSER });
const replies = () => page.getByRole("log").getByRole("article", { name: REPLY });

/** The sidebar title of the workspace's connection state, e.g. "远程连接正常：…". */
async function waitForState(name, title, timeout = 60000) {
  await page.waitForFunction(
    ([n, t]) =>
      [...document.querySelectorAll("button.nav-item")].some((b) => b.textContent?.includes(n) && b.getAttribute("title")?.startsWith(t)),
    [name, title],
    { timeout },
  );
}

async function remoteEntries() {
  return (await ipc(server, "workspace_bootstrap")).body.workspaces.filter((w) => w.workspaceType === "remote");
}

async function workspaceMenu(name) {
  await page.getByRole("button", { name: `${name} 操作` }).click();
  return page.getByRole("menu");
}

async function send(text) {
  await composer().click();
  await composer().fill(text);
  await page.waitForFunction(
    () => [...document.querySelectorAll("button")].some((b) => b.textContent?.trim() === "发送" && !b.disabled),
    null,
    { timeout: 60000 },
  );
  await composer().press("Enter");
}

function remoteTest(name, body) {
  test(name, async (t) => {
    if (skipReason) return t.skip(skipReason);
    try {
      await body(t);
    } catch (e) {
      const file = join(tmpdir(), `lanterna-remote-failure-${name.replace(/[^a-z0-9]+/gi, "-").slice(0, 60)}.png`);
      await page?.screenshot({ path: file }).catch(() => {});
      console.error(`# screenshot of the failure: ${file}`);
      throw e;
    }
  });
}

describe("a remote worker on a namespaced host", () => {
  remoteTest("the editor refuses a wrong token with the server's text, then connects with the right one", async () => {
    await page.getByRole("button", { name: "连接远程 worker" }).first().click();
    await page.getByLabel("Worker URL").fill(workerUrl());
    await page.getByLabel("访问令牌").fill("f".repeat(48));
    await page.getByRole("button", { name: "连接", exact: true }).click();
    await editor().getByRole("alert").filter({ hasText: REJECTED }).waitFor({ timeout: 30000 });
    assert.deepEqual(await remoteEntries(), [], "a refused token registers nothing");

    await page.getByLabel("访问令牌").fill(remote.token);
    await page.getByRole("button", { name: "连接", exact: true }).click();
    await editor().waitFor({ state: "detached", timeout: 60000 });
    const [entry] = await remoteEntries();
    assert.equal(entry.remoteType, "quillion");
    assert.equal(entry.baseUrl, `${workerUrl()}/opencode`);
    assert.equal(entry.quillionHostUrl, remote.url);
    assert.equal(entry.quillionWorkspaceId, remote.workerId);
    assert.equal(entry.directory, remote.project);
    await waitForState(FOLDER, "远程连接正常");
  });

  remoteTest("a chat runs through the server's proxy to the engine on the other host", async () => {
    model.reset([{ text: "Answered from the namespaced host." }]);
    const from = model.turns.length;
    await page.getByRole("button", { name: "新建会话" }).first().click();
    await send("Hello remote");
    await replies().filter({ hasText: "namespaced host." }).waitFor({ timeout: 120000 });
    assert.ok(model.turns.length > from, "the model was asked by the remote engine");
  });

  remoteTest("with the link down the workspace shows its error; back up, 恢复连接 reconnects and the chat goes on", async () => {
    namespace.linkDown();
    const menu = await workspaceMenu(FOLDER);
    await menu.getByRole("menuitem", { name: /测试连接|重新检查连接/ }).click();
    await waitForState(FOLDER, "远程连接不可用", 60000);

    namespace.linkUp();
    const again = await workspaceMenu(FOLDER);
    await again.getByRole("menuitem", { name: "恢复连接" }).click();
    await waitForState(FOLDER, "远程连接正常", 60000);

    model.reset([{ text: "Back after the outage." }]);
    await page.getByRole("button", { name: "新建会话" }).first().click();
    await send("Are you back?");
    await replies().filter({ hasText: "after the outage." }).waitFor({ timeout: 60000 });
  });

  remoteTest("a host that vanishes mid-stream leaves the transcript and the draft as they were", async () => {
    model.reset([{ tokens: 3000, rate: 40 }]);
    await page.getByRole("button", { name: "新建会话" }).first().click();
    await send("Stream for a while");
    await replies().filter({ hasText: "w20 " }).waitFor({ timeout: 60000 });
    namespace.linkDown();
    const shown = (await replies().last().textContent()) ?? "";
    await composer().fill("A draft typed while the host is gone");
    // Long enough for the event stream and any refresh to notice the host is gone.
    await new Promise((r) => setTimeout(r, 8000));
    const after = (await replies().last().textContent()) ?? "";
    assert.ok(after.startsWith(shown.slice(0, Math.max(0, shown.length - 20))), "the streamed text is still there");
    assert.ok(after.includes("w20"), "the streamed words are still there");
    assert.equal(await composer().inputValue(), "A draft typed while the host is gone");
    namespace.linkUp();
  });

  remoteTest("a connect-remote link with auto-connect connects without the editor; its token reaches no address or log", async () => {
    const link =
      `lanterna://connect-remote?quillionHostUrl=${encodeURIComponent(remote.url)}` +
      `&quillionToken=${remote.token}&workerId=${encodeURIComponent(remote.workerId)}&workerName=Linked%20box&autoConnect=1`;
    await deliverDeepLink(server, page, link);
    await waitForState("Linked box", "远程连接正常", 60000);
    assert.equal(await editor().count(), 0, "auto-connect shows no editor");
    const entries = await remoteEntries();
    assert.equal(entries.length, 1, "the same worker is registered once");
    assert.equal(entries[0].displayName, "Linked box");
    assert.ok(!page.url().includes(remote.token), "the address bar never holds the token");
    const history = await page.evaluate(() => history.length);
    assert.ok(history <= 2, `no history entries were added (${history})`);
    // The event log is the test's own record of what it emitted (the link included); the app's logs are these.
    assert.ok(!printed.includes(remote.token), "Lanterna's output never holds the token");
    for (const file of logFiles(server.home.root)) assert.ok(!readFileSync(file, "utf8").includes(remote.token), `${file} holds the token`);
  });

  remoteTest("a link without auto-connect opens the editor prefilled", async () => {
    const link = `lanterna://connect-remote?quillionUrl=${encodeURIComponent(remote.url)}&accessToken=${remote.token}&workerName=Second`;
    await deliverDeepLink(server, page, link);
    await editor().waitFor({ timeout: 15000 });
    assert.equal(await page.getByLabel("Worker URL").inputValue(), remote.url);
    assert.equal(await page.getByLabel("访问令牌").inputValue(), remote.token);
    assert.equal(await page.getByLabel("显示名称（可选）").inputValue(), "Second");
    await page.getByRole("button", { name: "取消" }).click();
    await editor().waitFor({ state: "detached" });
  });
});
