// The settings frame and its general section in `lanterna serve`, against the real engine, server and account
// service: section order and header, authorized folders and the model form written to the workspace's
// opencode.json with its comment kept, the scripted model connected through "模型服务" alone (the engine starts
// with no model configured) and then chatted with, session rename and delete dialogs, and signing out.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { signedInToken, startAccounts } from "../lib/accounts.mjs";
import { openApp } from "../lib/app.mjs";
import { engineBin, engineOnPath } from "../lib/engine.mjs";
import { startModel } from "../lib/model.mjs";
import { ipc, removeTree, startServe } from "../lib/serve.mjs";

const COMPOSER = "给 Lanterna 发送消息";
const REPLY = "Lanterna 的回复";
const COMMENT = "// Written by hand: every settings write must keep this line.";
// No provider and no model: the person connects one through the settings alone.
const PROJECT_CONFIG = `{
  ${COMMENT}
  "$schema": "https://opencode.ai/config.json",
  "permission": {
    "external_directory": {
      "/srv/ask-first/*": "ask"
    }
  }
}
`;

const skip = engineBin()
  ? false
  : "LANTERNA_TEST_ENGINE is not set (scripts/install-test-engine.sh)";

describe(
  "settings: frame, general, model services, user menu and session dialogs",
  { skip },
  () => {
    let model;
    let accounts;
    let server;
    let app;
    let page;
    let dir;
    const binRoot = mkdtempSync(join(tmpdir(), "lanterna-e2e-engine-"));

    const configText = () => readFileSync(join(dir, "opencode.json"), "utf8");
    /** The file as the engine reads it: comments are allowed there, so they are dropped before parsing here. */
    const configJson = () =>
      JSON.parse(configText().replace(/^\s*\/\/.*$/gm, ""));
    const general = () => page.locator('[data-section="general"]');

    async function waitForEngine() {
      const end = Date.now() + 120000;
      for (;;) {
        const info = (await ipc(server, "engine_info")).body;
        if (info.running && info.baseUrl) return info;
        if (Date.now() > end)
          throw new Error(
            `the workspace's engine did not start: ${info.lastStderr ?? ""}`,
          );
        await new Promise((r) => setTimeout(r, 250));
      }
    }

    async function openGeneral() {
      await page.getByRole("button", { name: "设置" }).first().click();
      await general().waitFor({ timeout: 20000 });
    }

    /** A test that leaves a screenshot of the page behind when it fails. */
    function shot(name, body) {
      test(name, async () => {
        try {
          await body();
        } catch (e) {
          const file = join(
            tmpdir(),
            `lanterna-settings-failure-${name.replace(/[^a-z0-9]+/gi, "-").slice(0, 50)}.png`,
          );
          await page
            ?.screenshot({ path: file, fullPage: true })
            .catch(() => {});
          console.error(`# screenshot of the failure: ${file}`);
          const shown = await page
            ?.evaluate(() => document.body.innerText.slice(-1500))
            .catch(() => "");
          console.error(`# page text: ${JSON.stringify(shown)}`);
          throw e;
        }
      });
    }

    before(async () => {
      if (skip) return;
      model = await startModel();
      accounts = await startAccounts();
      const token = await signedInToken(accounts, { displayName: "测试用户" });
      server = await startServe({
        env: {
          ...engineOnPath(binRoot),
          LANTERNA_ACCOUNT_ORIGIN: accounts.origin,
        },
      });
      dir = join(server.home.root, "projects", "settings");
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, "opencode.json"), PROJECT_CONFIG);
      const created = await ipc(server, "workspace_create", {
        folderPath: dir,
        name: "Settings",
        preset: "minimal",
      });
      assert.equal(created.status, 200, JSON.stringify(created.body));
      app = await openApp(server, { token });
      page = app.page;
      await waitForEngine();
    });

    after(async () => {
      await app?.context.close();
      await server?.stop();
      await accounts?.stop();
      await model?.close();
      removeTree(binRoot);
    });

    shot(
      "the frame lists the sections in order with their labels and shows the header",
      async () => {
        await openGeneral();
        const nav = page.getByRole("navigation", { name: "设置分区" });
        const labels = (await nav.getByRole("link").allTextContents()).map(
          (t) => t.trim(),
        );
        assert.deepEqual(labels, [
          "基础",
          "自动化",
          "技能",
          "扩展",
          "消息",
          "高级",
          "恢复",
        ]);
        const header = general().locator("header");
        await header.getByRole("heading", { name: "基础" }).waitFor();
        await header.getByText("访问权限、模型与上下文压缩。").waitFor();
        await header
          .getByTestId("settings-workspace")
          .getByText("Settings")
          .waitFor();
        for (const name of ["返回首页", "刷新状态"])
          await header
            .getByRole(name === "返回首页" ? "link" : "button", { name })
            .waitFor();
        await nav.getByRole("link", { name: "扩展" }).click();
        await page
          .locator('[data-section="extensions"]')
          .getByRole("heading", { name: "扩展" })
          .waitFor({ timeout: 20000 });
        await nav.getByRole("link", { name: "基础" }).click();
        await general().waitFor();
      },
    );

    shot(
      "authorized folders: add, refuse the root and a repeat, keep other entries and the comment, remove",
      async () => {
        const section = general().getByRole("region", { name: "授权文件夹" });
        await section.getByText("根目录").waitFor({ timeout: 20000 });
        const input = section.getByRole("textbox", { name: "文件夹路径" });
        const note = section.getByRole("status");
        const cases = [
          {
            typed: "/srv/data/",
            says: "授权文件夹已更新。 Preserved 1 non-folder permission entry.",
          },
          { typed: dir, says: "Workspace 根目录已可用。" },
          { typed: "/srv/data", says: "该文件夹已授权。" },
        ];
        for (const c of cases) {
          await input.fill(c.typed);
          await section.getByRole("button", { name: "添加文件夹" }).click();
          await note.filter({ hasText: c.says }).waitFor({ timeout: 20000 });
        }
        await section.getByText("共 2 项 · 额外授权 1 项").waitFor();
        const written = configJson().permission.external_directory;
        assert.deepEqual(written, {
          "/srv/ask-first/*": "ask",
          "/srv/data/*": "allow",
        });
        await page
          .getByText("Config 'opencode.json' 已更新，重新加载后应用。")
          .first()
          .waitFor({ timeout: 20000 })
          .catch(() => {
            // An engine with no run may reload at once and take the notice with it; the file above is what counts.
          });
        await section.getByRole("button", { name: "移除 /srv/data" }).click();
        await section
          .getByText("共 1 项 · 额外授权 0 项")
          .waitFor({ timeout: 20000 });
        const end = Date.now() + 20000;
        while (
          configJson().permission.external_directory["/srv/data/*"] &&
          Date.now() < end
        )
          await new Promise((r) => setTimeout(r, 200));
        assert.deepEqual(configJson().permission.external_directory, {
          "/srv/ask-first/*": "ask",
        });
      },
    );

    shot(
      "the model form refuses a bad number, keeps the typed values, and saves what it shows",
      async () => {
        const form = general().getByRole("region", { name: "模型与压缩" });
        const tail = form.getByRole("textbox", { name: /tail_turns/ });
        const save = form.getByRole("button", { name: "保存", exact: true });
        await form.getByText("当前已是最新配置。").waitFor({ timeout: 20000 });
        for (const bad of ["-1", "2.5", "abc"]) {
          await tail.fill(bad);
          await form.getByText("请输入非负整数").waitFor();
          assert.equal(
            await save.isDisabled(),
            true,
            `save refused for ${bad}`,
          );
        }
        await tail.fill("3");
        await form.getByText("有未保存更改。").waitFor();
        await save.click();
        await form.getByText("已保存。").waitFor({ timeout: 20000 });
        const stored = configJson();
        assert.equal(stored.compaction.tail_turns, 3);
        assert.equal(
          stored.tool_output,
          undefined,
          "empty groups are left out",
        );
      },
    );

    shot(
      "the scripted model is connected through the model services panel alone and answers a chat",
      async () => {
        const panel = general().getByRole("region", { name: "模型服务" });
        const form = panel.getByRole("form", { name: "添加 OpenAI 兼容服务" });
        // Bad input first: each refusal names what is wrong.
        await form.getByRole("textbox", { name: "服务 ID" }).fill("Bad Id");
        await form.getByRole("button", { name: "添加服务" }).click();
        await form
          .getByText(
            "服务 ID 只能包含小写字母、数字、- 和 _，并以字母或数字开头。",
          )
          .waitFor();
        await form.getByRole("textbox", { name: "服务 ID" }).fill("scripted");
        await form
          .getByRole("textbox", { name: "Base URL" })
          .fill("ftp://nowhere");
        await form.getByRole("button", { name: "添加服务" }).click();
        await form
          .getByText("请输入以 http:// 或 https:// 开头的地址。")
          .waitFor();
        await form
          .getByRole("textbox", { name: "Base URL" })
          .fill(model.baseURL);
        await form.getByRole("button", { name: "读取模型列表" }).click();
        const models = form.getByRole("textbox", {
          name: "模型 ID（每行一个）",
        });
        await page.waitForFunction(
          () =>
            [...document.querySelectorAll("textarea")].some(
              (t) => t.value.trim() === "m1",
            ),
          null,
          {
            timeout: 20000,
          },
        );
        assert.equal((await models.inputValue()).trim(), "m1");
        await form
          .getByRole("textbox", { name: "API 密钥（可选）" })
          .fill("sk-test-secret-1234567890");
        await form.getByRole("button", { name: "添加服务" }).click();
        const row = panel.locator('[data-provider="scripted"]');
        await row.waitFor({ timeout: 60000 });
        // The key lives in the engine's store: never in the workspace's files, and shown masked at most.
        const stored = configJson().provider.scripted;
        assert.equal(stored.npm, "@ai-sdk/openai-compatible");
        assert.equal(stored.options.baseURL, model.baseURL);
        assert.deepEqual(Object.keys(stored.models), ["m1"]);
        assert.ok(
          !configText().includes("sk-test-secret"),
          "no key in opencode.json",
        );
        assert.ok(
          !(await page.content()).includes("sk-test-secret"),
          "the key is not shown",
        );

        await panel
          .getByRole("combobox", { name: "选择主模型" })
          .selectOption("scripted/m1");
        await panel
          .getByRole("combobox", { name: "选择小模型" })
          .selectOption("scripted/m1");
        await panel.getByRole("button", { name: "保存模型选择" }).click();
        const end = Date.now() + 20000;
        while (configJson().model !== "scripted/m1" && Date.now() < end)
          await new Promise((r) => setTimeout(r, 200));
        assert.equal(configJson().model, "scripted/m1");
        assert.equal(configJson().small_model, "scripted/m1");

        model.reset([{ text: "Hello from the connected model." }]);
        await page.getByRole("button", { name: "新建会话" }).first().click();
        const composer = page.getByRole("textbox", { name: COMPOSER });
        await composer.waitFor({ timeout: 20000 });
        await composer.fill("Say hello");
        await page.waitForFunction(
          () =>
            [...document.querySelectorAll("button")].some(
              (b) => b.textContent?.trim() === "发送" && !b.disabled,
            ),
          null,
          { timeout: 60000 },
        );
        await composer.press("Enter");
        await page
          .getByRole("log")
          .getByRole("article", { name: REPLY })
          .filter({ hasText: "Hello from the connected model." })
          .waitFor({
            timeout: 120000,
          });
      },
    );

    shot(
      "session rename and delete dialogs work from the keyboard and give focus back",
      async () => {
        const menu = page.getByRole("button", { name: "会话操作" }).first();
        await menu.waitFor({ timeout: 20000 });
        await menu.focus();
        await page.keyboard.press("Enter");
        await page.getByRole("menuitem", { name: "重命名" }).click();
        const dialog = page.getByRole("dialog", { name: "重命名会话" });
        const title = dialog.getByRole("textbox", { name: "标题" });
        await title.fill("   ");
        await page.keyboard.press("Enter");
        await dialog.getByText("A session title cannot be empty.").waitFor();
        await title.fill("Renamed by the dialog");
        await page.keyboard.press("Enter");
        await dialog.waitFor({ state: "detached", timeout: 20000 });
        await page
          .getByRole("link", { name: "Renamed by the dialog" })
          .first()
          .waitFor({ timeout: 20000 });
        assert.equal(
          await menu.evaluate((el) => el === document.activeElement),
          true,
          "focus is back on the menu button",
        );

        await page.keyboard.press("Enter");
        await page.getByRole("menuitem", { name: "删除" }).click();
        const confirm = page.getByRole("alertdialog", { name: "删除会话" });
        await confirm.getByText("Renamed by the dialog").waitFor();
        // Escape leaves the session as it was.
        await page.keyboard.press("Escape");
        await confirm.waitFor({ state: "detached" });
        await page
          .getByRole("link", { name: "Renamed by the dialog" })
          .first()
          .waitFor();
        await page.waitForFunction(
          (el) => el === document.activeElement,
          await menu.elementHandle(),
          { timeout: 5000 },
        );
        await page.keyboard.press("Enter");
        await page.getByRole("menuitem", { name: "删除" }).click();
        await confirm.getByRole("button", { name: "删除会话" }).click();
        await page
          .getByRole("link", { name: "Renamed by the dialog" })
          .waitFor({ state: "detached", timeout: 20000 });
      },
    );

    // Every write above went through the server's in-place edit of the file.
    test(
      "every settings write above kept the hand-written comment",
      () => {
        if (skip) return;
        assert.ok(configText().includes(COMMENT), "the comment is kept");
      },
    );

    shot(
      "the user area names the signed-in person and signs out to the sign-in screen",
      async () => {
        const user = page.getByTestId("user-menu");
        await user.getByText("测试用户").waitFor({ timeout: 20000 });
        await user.getByRole("button", { name: "退出登录" }).click();
        await page
          .getByRole("region", { name: "登录" })
          .waitFor({ timeout: 20000 });
      },
    );
  },
);
