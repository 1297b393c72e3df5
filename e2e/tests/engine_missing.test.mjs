// A machine without the engine, in `lanterna serve`: the reason stays on the session screen and the workspace row
// (no passing toast) with two ways out. Choosing the engine file, and installing the engine from the screen (npm's
// output shown as it runs), each connect the workspace without a page reload.
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, writeFileSync } from "node:fs";
import { delimiter, dirname, join } from "node:path";
import { after, before, describe, test } from "node:test";
import { signedInToken, startAccounts } from "../lib/accounts.mjs";
import { openApp } from "../lib/app.mjs";
import { ipc, lanternaBin, startServe } from "../lib/serve.mjs";

const engine = process.env.LANTERNA_TEST_ENGINE;
const ENGINE_WAIT = 90000;

// Places the app also looks for an engine; a machine that has one there cannot show a missing engine.
const elsewhere = () =>
  ["/opt/homebrew/bin/opencode", "/usr/local/bin/opencode", "/usr/bin/opencode", "/home/linuxbrew/.linuxbrew/bin/opencode"]
    .concat(join(dirname(lanternaBin()), "opencode"))
    .filter((p) => existsSync(p));

/** This PATH without any folder that holds an `opencode`. */
const pathWithoutEngine = () =>
  (process.env.PATH ?? "")
    .split(delimiter)
    .filter((dir) => dir && !existsSync(join(dir, "opencode")))
    .join(delimiter);

const skip = !engine ? "LANTERNA_TEST_ENGINE is not set (scripts/install-test-engine.sh)" : false;

describe("a missing engine", { skip }, () => {
  let accounts;
  let token;

  before(async () => {
    const found = elsewhere();
    if (found.length) throw new Error(`an engine is installed where the app looks: ${found.join(", ")}`);
    accounts = await startAccounts();
    token = await signedInToken(accounts);
  });

  after(async () => {
    await accounts?.stop();
  });

  /** A served app with one workspace whose start finds no engine; `path` is the serve's PATH. */
  async function missingEngineApp(path) {
    const server = await startServe({ env: { LANTERNA_ACCOUNT_ORIGIN: accounts.origin, PATH: path } });
    const folder = join(server.home.root, "projects", "alpha");
    mkdirSync(folder, { recursive: true });
    const created = await ipc(server, "workspace_create", { folderPath: folder, name: "alpha", preset: "minimal" });
    assert.equal(created.status, 200, JSON.stringify(created.body));
    const app = await openApp(server, { token });
    const { page } = app;
    await page.evaluate(() => (window.__e2eMarker = "kept"));
    const panel = page.getByRole("region", { name: "未找到 OpenCode 引擎" });
    await panel.waitFor({ timeout: 30000 });
    // The row says it too, once its group is open (clicking it tries the start again and fails the same way).
    const row = page.getByRole("button", { name: /^alpha / });
    const rowReason = page.getByRole("listitem").filter({ has: row }).getByText("未找到 OpenCode 引擎", { exact: true });
    if (!(await rowReason.isVisible())) await row.click();
    await rowReason.waitFor({ timeout: 30000 });
    // The engine's English install hint stays behind "详细信息", not in a toast that vanishes.
    assert.equal(await page.getByText("Install with:").first().isVisible(), false);
    assert.match(await panel.locator("details pre").textContent(), /opencode-linux-x64@1\.14\.34/);
    return { server, app, page, panel, row };
  }

  async function connectsWithoutReload(page) {
    await page.getByRole("button", { name: "alpha 已连接" }).waitFor({ timeout: ENGINE_WAIT });
    await page.getByRole("region", { name: "未找到 OpenCode 引擎" }).waitFor({ state: "detached" });
    const same = await page.evaluate(() => [window.__e2eMarker, performance.getEntriesByType("navigation").length]);
    assert.deepEqual(same, ["kept", 1], "the page was not reloaded");
  }

  test("choosing the engine file: a file that is no engine is refused, the real one connects the workspace", async () => {
    const { server, app, page, panel } = await missingEngineApp(pathWithoutEngine());
    try {
      await panel.getByRole("button", { name: "选择引擎文件…" }).click();
      const input = panel.getByLabel("引擎文件路径");
      await input.fill("/etc/hostname");
      await panel.getByRole("button", { name: "使用此文件" }).click();
      await panel.getByRole("alert").filter({ hasText: "这个文件不能作为 OpenCode 引擎运行：/etc/hostname" }).waitFor();

      await input.fill(engine);
      await panel.getByRole("button", { name: "使用此文件" }).click();
      await connectsWithoutReload(page);
      const info = (await ipc(server, "engine_info")).body;
      assert.equal(info.running, true, JSON.stringify(info));
    } finally {
      await app.context.close();
      await server.stop();
    }
  });

  test("installing from the screen shows npm's output as it runs, places the engine and connects the workspace", async () => {
    // npm itself would need the registry, and no test may need the internet: this one prints what npm prints
    // while it fetches, with a pause between, and leaves the test engine where the package puts its binary.
    const tools = join(accounts.dataDir, "npm-tools");
    mkdirSync(tools, { recursive: true });
    writeFileSync(
      join(tools, "npm"),
      `#!/bin/sh
prefix=''; pkg=''
while [ $# -gt 0 ]; do case "$1" in --prefix) prefix="$2"; shift;; -*) ;; *) pkg="$1";; esac; shift; done
name="\${pkg%@*}"
echo "npm http fetch GET 200 https://registry.npmjs.org/$name 41ms (cache miss)" >&2
sleep 2
echo "npm http fetch GET 200 https://registry.npmjs.org/$name/-/$name-1.14.34.tgz 1830ms (cache miss)" >&2
mkdir -p "$prefix/node_modules/$name/bin"
cp '${engine}' "$prefix/node_modules/$name/bin/opencode"
echo "added 1 package in 2s"
`,
    );
    chmodSync(join(tools, "npm"), 0o755);
    const { server, app, page, panel } = await missingEngineApp(`${tools}${delimiter}${pathWithoutEngine()}`);
    try {
      await panel.getByRole("button", { name: "安装引擎" }).click();
      const log = panel.getByRole("log", { name: "安装日志" });
      // The first line arrives while npm still runs (it pauses before the second).
      await log.getByText(/registry\.npmjs\.org\/opencode-linux-x64 41ms/).waitFor({ timeout: 15000 });
      assert.equal(await log.getByText(/1830ms/).count(), 0, "the log follows npm as it runs");
      assert.equal(await panel.getByRole("button", { name: "正在安装…" }).isDisabled(), true);
      assert.ok(await panel.getByRole("progressbar", { name: "安装进度" }).isVisible());

      await connectsWithoutReload(page);
      assert.ok(existsSync(join(server.home.env.HOME, ".opencode", "bin", "opencode")), "the engine is installed for next time");
    } finally {
      await app.context.close();
      await server.stop();
    }
  });
});
