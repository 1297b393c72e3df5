// A new person's walk through `lanterna serve` in Chromium, nothing stubbed but the model: sign in through the real
// login page, create a workspace from a folder, connect the scripted model through 模型服务 alone, chat, then open
// every settings section in both themes at two widths. Screenshots go to WALK_OUT (default /tmp/walk).
// Usage: cd e2e && LANTERNA_BIN=../build/lanterna LANTERNA_TEST_ENGINE=/path/to/opencode node walk.mjs
import { mkdirSync } from "node:fs";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startAccounts } from "./lib/accounts.mjs";
import { loginButton, newWorkspaceButton, openApp } from "./lib/app.mjs";
import { engineOnPath } from "./lib/engine.mjs";
import { startModel } from "./lib/model.mjs";
import { ipc, removeTree, startServe } from "./lib/serve.mjs";

const out = process.env.WALK_OUT ?? "/tmp/walk";
mkdirSync(out, { recursive: true });
const log = (...a) => console.log(`[walk ${process.uptime().toFixed(0)}s]`, ...a);
const SECTIONS = ["general", "extensions", "automations", "messaging", "skills", "advanced", "recovery"];

const binRoot = mkdtempSync(join(tmpdir(), "walk-engine-"));
const model = await startModel();
const accounts = await startAccounts();
const server = await startServe({ env: { ...engineOnPath(binRoot), LANTERNA_ACCOUNT_ORIGIN: accounts.origin }, recordOpener: false });
let app;
try {
  app = await openApp(server);
  const { page } = app;
  await page.setViewportSize({ width: 1280, height: 860 });
  const [popup] = await Promise.all([app.context.context.waitForEvent("page"), loginButton(page).click()]);
  await popup.waitForLoadState();
  await popup.getByLabel("Display name").fill("林新");
  await popup.getByLabel("Phone", { exact: true }).fill("13800000000");
  await popup.getByRole("button", { name: "Confirm sign-in" }).click();
  await newWorkspaceButton(page).waitFor({ timeout: 30000 });
  await popup.close();
  log("signed in");
  await page.screenshot({ path: join(out, "01-signed-in.png") });

  const folder = join(server.home.root, "projects", "notes");
  mkdirSync(folder, { recursive: true });
  await newWorkspaceButton(page).click();
  const dialog = page.getByRole("dialog", { name: "新建工作区" });
  await dialog.getByLabel("文件夹路径").fill(folder);
  await dialog.getByRole("button", { name: "创建" }).click();
  await dialog.waitFor({ state: "detached", timeout: 180000 });
  log("workspace created");
  await page.screenshot({ path: join(out, "02-workspace.png") });

  const inflight = new Map();
  page.on("request", (r) => inflight.set(r, Date.now()));
  page.on("requestfinished", (r) => {
    const took = Date.now() - (inflight.get(r) ?? Date.now());
    inflight.delete(r);
    if (took > 1000) log(`slow request ${took} ms ${r.method()} ${r.url().slice(0, 140)} ${(r.postData() ?? "").slice(0, 120)}`);
  });
  await page.getByRole("button", { name: "设置" }).first().click();
  for (let i = 0; i < 12 && !(await page.locator('[data-section="general"]').count()); i++) {
    const info = (await ipc(server, "engine_info")).body;
    log(`waiting for settings: url ${page.url()} engine running ${info.running} ${info.baseUrl}`);
    for (const [r, t] of inflight) if (Date.now() - t > 2000) log(`  in flight ${Date.now() - t} ms ${r.method()} ${r.url().slice(0, 140)} ${(r.postData() ?? "").slice(0, 120)}`);
    await page.screenshot({ path: join(out, `wait-${i}.png`) });
    await page.waitForTimeout(5000);
  }
  await page.locator('[data-section="general"]').first().waitFor({ timeout: 60000 });
  await page.screenshot({ path: join(out, "03-general-first.png") });
  const panel = page.getByRole("region", { name: "模型服务" });
  const form = panel.getByRole("form", { name: "添加 OpenAI 兼容服务" });
  await form.getByRole("textbox", { name: "服务 ID" }).fill("scripted");
  await form.getByRole("textbox", { name: "Base URL" }).fill(model.baseURL);
  await form.getByRole("button", { name: "读取模型列表" }).click();
  await page.waitForFunction(() => [...document.querySelectorAll("textarea")].some((t) => t.value.trim() === "m1"), null, { timeout: 30000 });
  await form.getByRole("button", { name: "添加服务" }).click();
  await panel.locator('[data-provider="scripted"]').waitFor({ timeout: 90000 });
  log("model service connected");
  await page.screenshot({ path: join(out, "03-providers.png"), fullPage: true });

  await page.getByRole("link", { name: "返回首页" }).first().click();
  await page.getByRole("button", { name: "新建会话" }).first().click();
  const composer = page.getByRole("textbox", { name: "给 Lanterna 发送消息" });
  await composer.waitFor({ timeout: 30000 });
  await composer.fill("你好，请介绍一下你自己。");
  await composer.press("Enter");
  await page.locator("[data-message-role='assistant'], [data-role='assistant']").first().waitFor({ timeout: 120000 }).catch(() => {});
  await page.waitForTimeout(4000);
  log("chatted");
  await page.screenshot({ path: join(out, "04-chat.png") });

  await page.getByRole("button", { name: "设置" }).first().click();
  for (const theme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: theme });
    for (const width of [1280, 900]) {
      await page.setViewportSize({ width, height: 860 });
      for (const section of SECTIONS) {
        await page.getByRole("navigation", { name: "设置分区" }).locator(`a[href$="/settings/${section}"]`).click();
        await page.locator(`[data-section="${section}"]`).first().waitFor({ timeout: 60000 }).catch(() => {});
        await page.waitForTimeout(1200);
        await page.screenshot({ path: join(out, `s-${theme}-${width}-${section}.png`) });
      }
    }
  }
  for (const [r, t] of inflight) log(`  still open after ${Date.now() - t} ms ${r.method()} ${r.url().slice(0, 100)} ${(r.postData() ?? "").slice(0, 100)}`);
  log(`errors on the page: ${JSON.stringify(app.errors)}`);
  log(`screenshots in ${out}`);
} catch (e) {
  await app?.page.screenshot({ path: join(out, "failed.png") }).catch(() => {});
  throw e;
} finally {
  await app?.context.close();
  await server.stop();
  await accounts.stop();
  await model.close();
  removeTree(binRoot);
}
