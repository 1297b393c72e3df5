// The workspace's automations, MCP servers and skills in settings, against `lanterna serve` with its real
// quillion-server, the real engine on the scripted model and the real account service (for the market).
// The workspace does not list the "opencode-scheduler" plugin: the engine would fetch it from the network. The
// server's scheduler does not need it, so jobs are created, edited, run (through the scripted model) and deleted
// all the same, and the status reads "未启用".
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { signedInToken, startAccounts } from "../lib/accounts.mjs";
import { openApp } from "../lib/app.mjs";
import { engineBin, engineOnPath, writeProject } from "../lib/engine.mjs";
import { startModel } from "../lib/model.mjs";
import { ipc, removeTree, startServe } from "../lib/serve.mjs";

const REPLY = "Qzauto 自动化已完成";
const ENGINE_WAIT = 120000;

let skipReason = engineBin()
  ? null
  : "LANTERNA_TEST_ENGINE is not set (scripts/install-test-engine.sh)";
let model;
let accounts;
let server;
let app;
let page;
let dir;
const binRoot = mkdtempSync(join(tmpdir(), "lanterna-e2e-engine-"));

async function waitForEngine() {
  const started = Date.now();
  for (;;) {
    const info = (await ipc(server, "engine_info")).body;
    if (info.running && info.baseUrl) return info;
    if (Date.now() - started > ENGINE_WAIT)
      throw new Error(
        `the workspace's engine did not start: ${info.lastStderr ?? ""}`,
      );
    await new Promise((r) => setTimeout(r, 250));
  }
}

/** The workspace's quillion-server, to check what the screens wrote and to place what they cannot. */
async function serverCall(method, path, body) {
  const info = (await ipc(server, "quillion_server_info")).body;
  assert.ok(info.baseUrl, JSON.stringify(info));
  const list = await (
    await fetch(`${info.baseUrl}/workspaces`, {
      headers: { Authorization: `Bearer ${info.clientToken}` },
    })
  ).json();
  const id =
    list.items.find(
      (w) => (w.directory ?? w.path ?? w.opencode?.directory) === dir,
    )?.id ?? list.items[0]?.id;
  const res = await fetch(`${info.baseUrl}/workspace/${id}/${path}`, {
    method,
    headers: {
      Authorization: `Bearer ${info.clientToken}`,
      "Content-Type": "application/json",
    },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, body: await res.json().catch(() => null) };
}

/** Opens a section the way a person does: the first time by its address, then through the settings navigation. */
async function openSection(section) {
  const nav = (name) => page.getByRole("navigation", { name: "设置分区" }).locator(`a[href$="/settings/${name}"]`);
  try {
    if (!new URL(page.url()).pathname.startsWith("/settings/")) {
      await page.goto(`${server.origin}settings/${section}#token=${server.token}`);
      await page.waitForFunction(() => document.documentElement.dataset.lanternaReady === "1", null, { timeout: 30000 });
    } else {
      await page.keyboard.press("Escape");
      // Through another section, so the one asked for starts afresh.
      await nav("recovery").click();
      await page.locator(`[data-section="recovery"]`).first().waitFor({ timeout: 30000 }).catch(() => {});
      await nav(section).click();
    }
    await page.locator(`[data-section="${section}"]`).last().waitFor({ timeout: 30000 });
  } catch (e) {
    const shown = (await page.evaluate(() => document.body.innerText).catch(() => "")).slice(-500);
    throw new Error(`settings/${section} did not show (${page.url()}); page errors ${JSON.stringify(app.errors)}; shown: ${shown}; ${e.message}`);
  }
}

const toast = (text) => page.getByText(text, { exact: true }).first();
/** Requests the page has sent and not seen answered, for a failure's message. */
const open = new Map();
const consoleLines = [];
const stuck = () =>
  [...open]
    .filter(([, t]) => Date.now() - t > 5000)
    .map(([r, t]) => `${Date.now() - t} ms ${r.method()} ${r.url().replace(/^https?:\/\/[^/]+/, "")} ${(r.postData() ?? "").slice(0, 160)}`);
/** Waits for a toast; when it does not come, says which toasts the page showed instead. */
async function seeToast(text) {
  try {
    await toast(text).waitFor();
  } catch (e) {
    const shown = await page
      .locator('[aria-live="polite"]')
      .allInnerTexts()
      .catch(() => []);
    throw new Error(
      `no toast "${text}"; the page showed: ${shown.join(" | ").replace(/\s+/g, " ").slice(0, 600)}; requests still open: ${JSON.stringify(stuck())}; console: ${JSON.stringify(consoleLines.slice(-8))}`,
      { cause: e },
    );
  }
}

before(async () => {
  if (skipReason) return;
  model = await startModel({ fallback: REPLY });
  accounts = await startAccounts();
  const token = await signedInToken(accounts);
  server = await startServe({
    env: { ...engineOnPath(binRoot), LANTERNA_ACCOUNT_ORIGIN: accounts.origin },
  });
  dir = join(server.home.root, "projects", "settings");
  writeProject(dir, model.baseURL);
  const created = await ipc(server, "workspace_create", {
    folderPath: dir,
    name: "Settings",
    preset: "minimal",
  });
  assert.equal(created.status, 200, JSON.stringify(created.body));
  app = await openApp(server, { token });
  page = app.page;
  page.on("console", (m) => consoleLines.push(`${m.type()}: ${m.text()}`.slice(0, 300)));
  page.on("request", (r) => open.set(r, Date.now()));
  page.on("requestfinished", (r) => open.delete(r));
  page.on("requestfailed", (r) => open.delete(r));
  await waitForEngine();
});

after(async () => {
  await app?.context.close();
  await server?.stop();
  await accounts?.stop();
  await model?.close();
  removeTree(binRoot);
});

describe("automations", () => {
  const row = (title) => page.locator("[data-job]").filter({ hasText: title });

  test("a daily job is created with the defaults' schedule, edited to hourly, run now and deleted", async (t) => {
    if (skipReason) return t.skip(skipReason);
    await openSection("automations");
    await page.getByText("未启用", { exact: true }).first().waitFor();
    await page.getByRole("button", { name: "新建自动化" }).click();
    const editor = page.getByRole("dialog", { name: "新建自动化" });
    assert.equal(
      await editor.getByLabel("名称").inputValue(),
      "下班前收尾检查",
    );
    // The editor refuses what breaks its rules and keeps what was typed.
    await editor.getByLabel("名称").fill("");
    await editor.getByRole("button", { name: "保存" }).click();
    await editor.getByText("Name is required.").waitFor();
    await editor.getByLabel("名称").fill("E2E 日报");
    await editor.getByLabel("提示词").fill("写一份今天的日报");
    await editor.getByRole("button", { name: "保存" }).click();
    await editor.waitFor({ state: "detached" });
    await row("E2E 日报").getByText("工作日 09:00").waitFor();
    await row("E2E 日报").getByText("从未运行").waitFor();

    const stored = (await serverCall("GET", "scheduler/jobs")).body.items;
    assert.equal(stored.length, 1, JSON.stringify(stored));
    assert.equal(stored[0].schedule, "0 9 * * 1,2,3,4,5");
    assert.match(stored[0].name, /^lanterna-job-\d+$/);
    assert.equal(stored[0].run?.title, "E2E 日报");
    assert.equal(stored[0].run?.prompt, "写一份今天的日报。");

    await row("E2E 日报").getByRole("button", { name: "编辑" }).click();
    const edit = page.getByRole("dialog", { name: "编辑自动化" });
    await edit.getByLabel("间隔").check();
    await edit.getByLabel("间隔小时数").fill("25");
    await edit.getByRole("button", { name: "保存" }).click();
    await edit.getByText("间隔小时数需在 1 到 24 之间").waitFor();
    await edit.getByLabel("间隔小时数").fill("1");
    await edit.getByRole("button", { name: "保存" }).click();
    await edit.waitFor({ state: "detached" });
    await row("E2E 日报").getByText("每小时").waitFor();
    assert.equal(
      (await serverCall("GET", "scheduler/jobs")).body.items[0].schedule,
      "0 */1 * * *",
    );

    await row("E2E 日报").getByRole("button", { name: "立即运行" }).click({ timeout: 60000 });
    await toast("已开始运行 E2E 日报。").waitFor();
    await row("E2E 日报").getByRole("button", { name: "运行记录" }).click();
    const history = page.getByRole("dialog", { name: "运行记录 · E2E 日报" });
    const run = history.locator("[data-run]").first();
    await run.getByText("正常", { exact: true }).waitFor({ timeout: 90000 });
    await run.getByRole("button").first().click();
    const excerpt = run.locator("[data-run-log]");
    await excerpt
      .getByText(/=== Quillion automation run/)
      .waitFor({ timeout: 15000 });
    await history.getByRole("button", { name: "下一页" }).isDisabled();
    await page.keyboard.press("Escape");

    await row("E2E 日报")
      .getByRole("button", { name: "删除 E2E 日报" })
      .click();
    const confirm = page.getByRole("alertdialog", { name: "删除自动化" });
    await confirm
      .getByText("从当前工作区删除 E2E 日报。此操作无法撤销。")
      .waitFor();
    await confirm.getByRole("button", { name: "删除" }).click();
    await row("E2E 日报").waitFor({ state: "detached" });
    assert.deepEqual(
      (await serverCall("GET", "scheduler/jobs")).body.items,
      [],
    );
  });

  test("a job with a custom cron is listed but refused by the editor", async (t) => {
    if (skipReason) return t.skip(skipReason);
    const made = await serverCall("POST", "scheduler/jobs", {
      name: "monthly",
      schedule: "15 9 1 * *",
      prompt: "Monthly report.",
    });
    assert.ok(made.status < 300, JSON.stringify(made.body));
    await openSection("automations");
    await row("monthly").getByText("自定义调度").waitFor();
    await row("monthly").getByRole("button", { name: "编辑" }).click();
    await toast(
      "当前仅支持每天和间隔调度，自定义 cron 暂不支持在此编辑。",
    ).waitFor();
    assert.equal(
      await page.getByRole("dialog", { name: "编辑自动化" }).count(),
      0,
    );
    await serverCall("DELETE", "scheduler/jobs/monthly");
  });

  test("templates come from the signed-in account's admin service and fill the editor", async (t) => {
    if (skipReason) return t.skip(skipReason);
    await openSection("automations");
    await page.getByText("Daily summary", { exact: true }).waitFor({ timeout: 15000 }).catch(async (e) => {
      await page.screenshot({ path: "/tmp/h22b-templates.png" });
      throw new Error(`${e.message}; shown: ${await page.locator("main").last().innerText().catch(() => "?")}`);
    });
    await page.getByRole("button", { name: "使用模板" }).first().click();
    const editor = page.getByRole("dialog", { name: "新建自动化" });
    assert.match(
      await editor.getByLabel("名称").inputValue(),
      /Daily summary|Weekly dependency check/,
    );
    await page.keyboard.press("Escape");
  });
});

describe("MCP servers", () => {
  test("the custom form refuses each missing part, saves a remote server into the workspace and removes it", async (t) => {
    if (skipReason) return t.skip(skipReason);
    await openSection("extensions");
    await page.getByRole("button", { name: "添加 MCP" }).click();
    const form = page.getByRole("dialog", { name: "自定义 MCP" });
    const save = () => form.getByRole("button", { name: "保存" }).click();
    const refusal = (text) =>
      form.getByRole("alert").filter({ hasText: text }).waitFor();

    await save();
    await refusal("MCP server name is required.");
    await form.getByLabel("名称").fill("docs");
    await save();
    await refusal("远程 MCP 服务需要 URL。");
    await form.getByLabel("URL").fill("http://127.0.0.1:9/mcp");
    await form.getByLabel("OAuth").selectOption("config");
    await save();
    await refusal("保存前请至少添加一个 OAuth 字段。");
    await form.getByLabel("本地").check();
    await save();
    await refusal("本地 MCP 服务需要命令。");
    await form.getByLabel("远程").check();
    await form.getByLabel("OAuth").selectOption("off");
    await save();
    await form.waitFor({ state: "detached" });
    await toast("已保存 MCP docs。").waitFor();
    await page.locator('[data-mcp="docs"]').waitFor();

    const listed = (await serverCall("GET", "mcp")).body;
    const docs = listed.workspace.find((e) => e.name === "docs");
    assert.deepEqual(
      docs?.config,
      {
        type: "remote",
        url: "http://127.0.0.1:9/mcp",
        oauth: false,
        enabled: true,
      },
      JSON.stringify(listed),
    );

    await page.getByRole("button", { name: "移除 docs" }).click();
    await page
      .getByRole("alertdialog", { name: "移除 MCP" })
      .getByRole("button", { name: "移除" })
      .click();
    await toast("已移除 MCP docs。").waitFor();
    await page.locator('[data-mcp="docs"]').waitFor({ state: "detached" });
    assert.equal(
      (await serverCall("GET", "mcp")).body.workspace.some(
        (e) => e.name === "docs",
      ),
      false,
    );
  });

  test("the market lists the admin service's presets", async (t) => {
    if (skipReason) return t.skip(skipReason);
    await openSection("extensions");
    await page.getByRole("tab", { name: "市场" }).click();
    await page
      .locator('[data-preset="filesystem"]')
      .waitFor({ timeout: 15000 });
  });
});

describe("skills", () => {
  const skillFile = (name) =>
    join(dir, ".opencode", "skills", name, "SKILL.md");
  const row = (name) => page.locator(`[data-skill="${name}"]`);

  test("a skill is created, edited, synchronised to global and deleted; each change raises the reload notice", async (t) => {
    if (skipReason) return t.skip(skipReason);
    await openSection("skills");
    const notice = page
      .getByText(/Skill "e2e-notes".*重新加载|Skills 已变更，重新加载后生效。/)
      .first()
      .waitFor({ timeout: 30000 });
    await page.getByRole("button", { name: "新建技能" }).click();
    const editor = page.getByRole("dialog", { name: "新建技能" });
    await editor.getByLabel("名称").fill("e2e-notes");
    await editor
      .getByLabel("SKILL.md")
      .fill(
        "---\nname: \ndescription: Notes for the e2e test\n---\n\nWrite notes.\n",
      );
    await editor.getByRole("button", { name: "保存" }).click();
    await toast("已保存 skill e2e-notes。").waitFor();
    await notice;
    await row("e2e-notes").waitFor();
    assert.match(
      readFileSync(skillFile("e2e-notes"), "utf8"),
      /^---\nname: e2e-notes\ndescription: Notes for the e2e test\n/,
    );

    await row("e2e-notes").getByRole("button", { name: "打开" }).click();
    const edit = page.getByRole("dialog", { name: "编辑 e2e-notes" });
    const text = edit.getByLabel("SKILL.md");
    assert.match(await text.inputValue(), /Write notes\./);
    await text.fill(
      "---\nname: e2e-notes\ndescription: Notes for the e2e test\n---\n\nWrite better notes.\n",
    );
    await edit.getByRole("button", { name: "保存" }).click();
    await edit.waitFor({ state: "detached" });
    assert.match(
      readFileSync(skillFile("e2e-notes"), "utf8"),
      /Write better notes\./,
    );

    await row("e2e-notes").getByRole("button", { name: "同步到全局" }).click();
    await toast("已同步 e2e-notes 到全局。").waitFor();
    const globalFile = join(server.home.env.HOME, ".config", "opencode", "skills", "e2e-notes", "SKILL.md");
    assert.match(readFileSync(globalFile, "utf8"), /Write better notes\./, "the global copy has the workspace's text");

    const remove = async () => {
      await row("e2e-notes").getByRole("button", { name: "删除 e2e-notes" }).click();
      await page.getByRole("alertdialog", { name: "删除技能" }).getByRole("button", { name: "删除" }).click();
      await row("e2e-notes").waitFor({ state: "detached" });
    };
    // The server lists one skill per name, the workspace's first: the global copy shows once that one is gone.
    await remove();
    assert.equal(existsSync(skillFile("e2e-notes")), false);
    await page.getByRole("tab", { name: "全局" }).click();
    await row("e2e-notes").waitFor({ timeout: 15000 });
    await remove();
    assert.equal(existsSync(globalFile), false);
  });

  test("安装 skill-creator writes the built-in skill", async (t) => {
    if (skipReason) return t.skip(skipReason);
    await openSection("skills");
    await page.getByRole("button", { name: "安装 skill-creator" }).click();
    await toast("已保存 skill skill-creator。").waitFor();
    await row("skill-creator").waitFor();
    assert.match(
      readFileSync(skillFile("skill-creator"), "utf8"),
      /description: Guide for creating effective skills\./,
    );
  });

  test("the market installs a skill with its files and then offers an update", async (t) => {
    if (skipReason) return t.skip(skipReason);
    await openSection("skills");
    await page.getByRole("tab", { name: "市场" }).click();
    const item = page.locator('[data-market-skill="release-notes"]');
    await item.getByRole("button", { name: "安装" }).click();
    await seeToast("已安装技能 release-notes。");
    await item.getByText(/1 次安装/).waitFor();
    assert.ok(
      existsSync(
        join(dir, ".opencode", "skills", "release-notes", "template.md"),
      ),
      "the skill's other files came along",
    );
    await item.getByRole("button", { name: "更新" }).click();
    await page.screenshot({ path: "/tmp/market-after-update-click.png" });
    await seeToast("已更新技能 release-notes 到工作区。");
  });

  test("a 2 MB SKILL.md opens in the editor", async (t) => {
    if (skipReason) return t.skip(skipReason);
    const big =
      "---\nname: big\ndescription: A large skill\n---\n\n" +
      "line of a very large skill document\n".repeat(58000);
    const saved = await serverCall("POST", "skills", {
      name: "big",
      content: big,
    });
    assert.equal(saved.status, 200, JSON.stringify(saved.body));
    await openSection("skills");
    await row("big").getByRole("button", { name: "打开" }).click();
    const text = page
      .getByRole("dialog", { name: "编辑 big" })
      .getByLabel("SKILL.md");
    await text.waitFor({ timeout: 30000 });
    assert.equal((await text.inputValue()).length, big.length);
  });
});
