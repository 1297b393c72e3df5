// Settings against the real `lanterna serve`, engine, quillion-server and messaging router: the raw engine
// configuration refuses broken JSON and saves a valid one; the cache repair reports what it did; a Feishu identity
// is added (its secret never shown back), an outbound test reaches a local stand-in for Feishu and reports its
// result line, a failing platform gives its reason, and the identity is deleted.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { signedInToken, startAccounts } from "../lib/accounts.mjs";
import { newWorkspaceButton, openApp } from "../lib/app.mjs";
import { writeProject } from "../lib/engine.mjs";
import { startModel } from "../lib/model.mjs";
import { enginePath, ipc, startServe } from "../lib/serve.mjs";

const engine = process.env.LANTERNA_TEST_ENGINE;
const ENGINE_WAIT = 90000;

/** Feishu's open platform as far as the router uses it: a tenant token, then messages, each one written down. */
async function startFakeFeishu() {
  const messages = [];
  let broken = false;
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      const reply = (status, json) => {
        res.writeHead(status, { "content-type": "application/json" });
        res.end(JSON.stringify(json));
      };
      if (req.method === "POST" && req.url.startsWith("/open-apis/auth/v3/tenant_access_token/internal")) {
        return reply(200, { code: 0, msg: "ok", tenant_access_token: "t-e2e", expire: 7200 });
      }
      if (req.method === "POST" && req.url.startsWith("/open-apis/im/v1/messages")) {
        if (broken) return reply(500, { code: 500, msg: "platform down" });
        messages.push({ url: req.url, auth: req.headers.authorization, body: JSON.parse(body || "{}") });
        return reply(200, { code: 0, data: { message_id: `om_${messages.length}` } });
      }
      reply(404, { code: 404, msg: "not found" });
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    messages,
    setBroken: (value) => (broken = value),
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

/** WeChat's bot sign-in as far as the router uses it: a QR ticket with its link, then a confirmed sign-in. */
async function startFakeWechat() {
  const server = createServer((req, res) => {
    const reply = (json, delay = 0) =>
      setTimeout(() => {
        res.writeHead(200, { "content-type": "application/json" });
        res.end(JSON.stringify(json));
      }, delay);
    req.resume();
    if (req.url.startsWith("/ilink/bot/get_bot_qrcode")) {
      return reply({ ret: 0, qrcode: "qr-e2e", qrcode_img_content: "https://liteapp.weixin.qq.com/q/e2e?qrcode=qr-e2e&bot_type=3" });
    }
    if (req.url.startsWith("/ilink/bot/get_qrcode_status")) {
      return reply({ ret: 0, status: "confirmed", bot_token: "bot-token-e2e", ilink_bot_id: "e2e@im.bot", ilink_user_id: "owner@im.wechat" });
    }
    // The connected identity polls for messages: none arrive.
    if (req.url.startsWith("/ilink/bot/getupdates")) return reply({ ret: 0, msgs: [], get_updates_buf: "" }, 500);
    reply({ ret: 0 });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}

describe("settings: runtime, recovery and messaging", { skip: engine ? false : "LANTERNA_TEST_ENGINE is not set (scripts/install-test-engine.sh)" }, () => {
  let accounts;
  let model;
  let feishu;
  let wechat;
  let server;
  let app;
  let page;
  let folder;

  before(async () => {
    model = await startModel();
    feishu = await startFakeFeishu();
    wechat = await startFakeWechat();
    accounts = await startAccounts();
    const token = await signedInToken(accounts);
    server = await startServe({ env: { LANTERNA_ACCOUNT_ORIGIN: accounts.origin, PATH: enginePath(engine) } });
    // The router's own settings send WeChat's sign-in to the local stand-in.
    const routerConfig = join(server.home.env.XDG_CONFIG_HOME, "zudivodu-rozaza");
    mkdirSync(routerConfig, { recursive: true });
    writeFileSync(
      join(routerConfig, "config.json"),
      JSON.stringify({ version: 1, settings: { "wechat.baseUrl": wechat.url }, identities: {}, bindings: [] }),
    );
    app = await openApp(server, { token });
    page = app.page;
    await newWorkspaceButton(page).waitFor({ timeout: 20000 });
    folder = join(server.home.root, "projects", "settings-ws");
    mkdirSync(folder, { recursive: true });
    writeProject(folder, model.baseURL);
    await newWorkspaceButton(page).click();
    const dialog = page.getByRole("dialog", { name: "新建工作区" });
    await dialog.getByLabel("文件夹路径").fill(folder);
    await dialog.getByRole("button", { name: "创建" }).click();
    await dialog.waitFor({ state: "detached", timeout: ENGINE_WAIT });
    await page.getByRole("button", { name: "设置" }).first().click();
  });

  after(async () => {
    await app?.context.close();
    await server?.stop();
    await accounts?.stop();
    await model?.close();
    await feishu?.close();
    await wechat?.close();
  });

  const openSection = async (label, name) => {
    await page.getByRole("link", { name: new RegExp(`^${label}`) }).first().click();
    await page.locator(`[data-section="${name}"]`).first().waitFor({ timeout: 30000 });
  };

  test("the raw engine configuration shows a JSON error and saves nothing, then saves a valid edit", async () => {
    await openSection("高级", "advanced");
    await page.getByRole("tab", { name: "配置" }).click();
    const editor = page.getByRole("textbox", { name: "原始引擎配置" });
    await editor.waitFor({ timeout: 30000 });
    const save = page.getByRole("button", { name: "保存原始配置" });
    const onDisk = () => readFileSync(join(folder, "opencode.json"), "utf8");
    const before = onDisk();

    await editor.click();
    await page.keyboard.press("Control+a");
    await page.keyboard.insertText('{"username": "e2e-settings",');
    await page.getByRole("alert").filter({ hasText: "JSON 无效" }).waitFor();
    assert.equal(await save.isDisabled(), true, "a configuration that does not parse cannot be saved");
    assert.equal(onDisk(), before, "nothing was written for the broken text");

    const current = JSON.parse(before);
    await page.keyboard.press("Control+a");
    await page.keyboard.insertText(JSON.stringify({ username: "e2e-settings", ...current }, null, 2));
    await page.getByRole("alert").filter({ hasText: "JSON 无效" }).waitFor({ state: "detached" });
    await save.click();
    await page.getByRole("status").filter({ hasText: "原始配置已更新。" }).waitFor({ timeout: 30000 });

    // Only the edited member went into the project's file, the rest of it kept as it was.
    const written = JSON.parse(onDisk());
    assert.equal(written.username, "e2e-settings");
    assert.deepEqual({ ...written, username: undefined }, { ...current, username: undefined });

    // The engine reloads by itself and then reads the saved value.
    let seen = null;
    const end = Date.now() + ENGINE_WAIT;
    while (seen !== "e2e-settings" && Date.now() < end) {
      const info = (await ipc(server, "engine_info")).body;
      if (info.running && info.baseUrl) {
        const auth = `Basic ${Buffer.from(`${info.opencodeUsername}:${info.opencodePassword}`).toString("base64")}`;
        const url = `${info.baseUrl.replace(/\/+$/, "")}/config?directory=${encodeURIComponent(folder)}`;
        seen = await fetch(url, { headers: { authorization: auth } })
          .then((r) => r.json())
          .then((c) => c.username)
          .catch(() => null);
      }
      if (seen !== "e2e-settings") await new Promise((r) => setTimeout(r, 500));
    }
    assert.equal(seen, "e2e-settings");
  });

  test("the cache repair reports its summary; the desktop reset is refused in a browser tab", async () => {
    await openSection("恢复", "recovery");
    await page.getByRole("button", { name: "修复 OpenCode 缓存" }).click();
    const summary = page.getByRole("status", { name: "缓存修复结果" });
    await summary.waitFor({ timeout: 30000 });
    assert.match(await summary.textContent(), /^已删除 \d+ 项，缺失 \d+ 项(，错误 \d+ 项)?。$/);
    assert.equal(await page.getByRole("button", { name: "清空桌面状态" }).count(), 0);
    await page.getByText("桌面状态只能在桌面应用中重置。").waitFor();
  });

  test("a Feishu identity is added, an outbound test reaches the platform with its result line, and the identity is deleted", async () => {
    await openSection("消息", "messaging");
    await page.getByTestId("messaging-router").filter({ hasText: "可访问" }).waitFor({ timeout: 30000 });

    const form = page.getByRole("form", { name: "添加飞书身份" });
    await form.getByLabel("身份 ID（可选）").fill("e2e-bot");
    await form.getByLabel("App ID").fill("cli_e2e");
    await form.getByLabel("App Secret").fill("s3cret-e2e-value");
    await form.getByLabel("域名（可选）").fill(feishu.url);
    await form.getByRole("button", { name: "保存身份" }).click();
    const list = page.getByRole("list", { name: "飞书身份" });
    await list.getByText("e2e-bot").waitFor({ timeout: 15000 });
    await list.getByText("cli_e2e").waitFor();
    assert.equal(await form.getByLabel("App Secret").inputValue(), "", "the typed secret is cleared once saved");
    assert.equal((await page.content()).includes("s3cret-e2e-value"), false, "the secret is never shown back");
    await page.getByTestId("messaging-identities").filter({ hasText: /^[1-9]/ }).waitFor({ timeout: 15000 });

    const test = page.getByRole("form", { name: "发送测试消息" });
    await test.getByLabel("通道").selectOption("feishu");
    await test.getByLabel("身份").selectOption("e2e-bot");
    await test.getByLabel("Peer ID").fill("ou_e2e");
    await test.getByLabel("消息内容").fill("hello from settings");
    await test.getByRole("button", { name: "发送测试消息" }).click();
    const result = page.getByTestId("send-result");
    await result.filter({ hasText: "已发送" }).waitFor({ timeout: 30000 });
    assert.equal(await result.textContent(), "已发送 1/1");
    assert.equal(feishu.messages.length, 1);
    assert.equal(feishu.messages[0].body.receive_id, "ou_e2e");
    assert.match(JSON.stringify(feishu.messages[0].body), /hello from settings/);

    feishu.setBroken(true);
    await test.getByRole("button", { name: "发送测试消息" }).click();
    await result.filter({ hasText: /^已发送 0\/1 · / }).waitFor({ timeout: 30000 });
    feishu.setBroken(false);

    // Without a peer and without an identity the form says so itself; nothing is sent.
    await test.getByLabel("身份").selectOption("");
    await test.getByLabel("Peer ID").fill("");
    await test.getByRole("button", { name: "发送测试消息" }).click();
    await result.filter({ hasText: "请填写 Peer ID" }).waitFor();
    assert.equal(feishu.messages.length, 1);

    await list.getByRole("button", { name: "删除 e2e-bot" }).click();
    const confirm = page.getByRole("alertdialog", { name: "删除飞书身份" });
    await confirm.getByText("删除身份 e2e-bot。", { exact: false }).waitFor();
    await confirm.getByRole("button", { name: "删除" }).click();
    await page.getByText("还没有飞书身份。").waitFor({ timeout: 15000 });
  });

  test("WeChat sign-in shows a QR code image drawn from the answer, then 完成连接 connects the identity", async () => {
    await openSection("消息", "messaging");
    await page.getByRole("button", { name: "连接微信" }).click();
    await page.getByText("微信二维码已生成。").waitFor({ timeout: 30000 });
    const qr = page.getByRole("img", { name: "微信登录二维码" });
    await qr.waitFor({ timeout: 15000 });
    assert.match(await qr.getAttribute("src"), /^data:image\/png;base64,/);
    assert.ok((await qr.evaluate((img) => img.naturalWidth)) > 0, "the QR image decodes");
    await page.getByRole("button", { name: "完成连接" }).click();
    await page.getByText("微信已连接。").waitFor({ timeout: 30000 });
    const list = page.getByRole("list", { name: "微信身份" });
    await list.getByText("e2e@im.bot").waitFor({ timeout: 15000 });
    assert.equal((await page.content()).includes("bot-token-e2e"), false, "the bot token is never shown");
    const id = (await list.locator("li span.font-medium").first().textContent()).trim();
    await list.getByRole("button", { name: `删除 ${id}` }).click();
    await page.getByRole("alertdialog", { name: "删除微信身份" }).getByRole("button", { name: "删除" }).click();
    await page.getByText("还没有微信身份。").waitFor({ timeout: 15000 });
  });
});
