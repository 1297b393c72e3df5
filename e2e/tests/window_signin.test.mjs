// The GTK window under Xvfb against the real lanterna-accounts on a port of its own: Login opens the login page
// in "the browser", confirming it lets the window in (polling), and a workspace created through the native
// folder dialog starts the real engine and reads "已连接". A script in the page (test hooks) clicks and reports.
import assert from "node:assert/strict";
import { startWindowApp } from "../lib/window_app.mjs";
import { spawnSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { TOKEN_KEY, confirmLogin, startAccounts } from "../lib/accounts.mjs";
import { enginePath, freshHome, recordingOpener } from "../lib/serve.mjs";
import { CONVERT, PYTHON, clickIn, mapState, screenshot, startXvfb, typeInto } from "../lib/xvfb.mjs";

const haveTools = ["Xvfb", "import", CONVERT, PYTHON].every(
  (tool) => spawnSync("sh", ["-c", `command -v ${tool}`]).status === 0,
) && spawnSync(PYTHON, ["-c", "import Xlib"]).status === 0;
const engine = process.env.LANTERNA_TEST_ENGINE;
const artifacts = new URL("../artifacts/", import.meta.url).pathname;

// Runs in the page: waits for elements by their accessible name, clicks them, reports each stage.
function pageScript() {
  return `(async () => {
  const bridge = window.__LANTERNA_BRIDGE__;
  const report = (args) => bridge.shell("test.report", args);
  const named = (name) => [...document.querySelectorAll("button, [aria-label]")].find(
    (e) => e.getAttribute("aria-label") === name || (e.tagName === "BUTTON" && e.textContent.trim() === name));
  const until = async (find, ms, what) => {
    const end = Date.now() + ms;
    for (;;) {
      const found = find();
      if (found) return found;
      if (Date.now() > end) throw new Error("timed out waiting for " + what);
      await new Promise((r) => setTimeout(r, 100));
    }
  };
  try {
    (await until(() => named("Login"), 60000, "Login")).click();
    await report({ stage: "login-clicked" });
    await until(() => named("新建工作区"), 120000, "the workbench");
    await report({ stage: "signed-in", token: (localStorage.getItem(${JSON.stringify(TOKEN_KEY)}) || "").length });
    await report({ stage: "create-clicked" });
    named("新建工作区").click();
    await until(() => named("已连接"), 180000, "已连接");
    await report({ stage: "connected" });
  } catch (e) {
    await report({ stage: "error", error: String(e) });
  }
})();`;
}

describe("desktop window sign-in and workspace", { skip: haveTools ? false : "needs Xvfb, imagemagick and python3-xlib" }, () => {
  let accounts;
  let xvfb;
  let home;
  let opener;
  let folder;
  let win;
  const nextReport = (stage, timeoutMs = 120000) => win.nextReport(stage, timeoutMs);

  before(async () => {
    mkdirSync(artifacts, { recursive: true });
    accounts = await startAccounts();
    xvfb = await startXvfb();
    home = freshHome();
    opener = recordingOpener(home.root);
    folder = join(home.root, "projects", "windemo");
    mkdirSync(folder, { recursive: true });
    const script = join(home.root, "script.js");
    writeFileSync(script, pageScript());
    win = startWindowApp({
      display: xvfb.display,
      script,
      env: {
        ...home.env,
        PATH: engine ? opener.pathBefore(enginePath(engine)) : opener.path,
        LANTERNA_ACCOUNT_ORIGIN: accounts.origin,
      },
    });
  });

  after(async () => {
    await win?.stop();
    await xvfb?.stop();
    await accounts?.stop();
    home?.cleanup();
  });

  test("Login opens the login page; confirming it lets the window in", async () => {
    const clicked = await nextReport("login-clicked");
    assert.equal(clicked.stage, "login-clicked", JSON.stringify(clicked));
    const end = Date.now() + 30000;
    let loginUrl;
    while (!(loginUrl = opener.opened().find((u) => u.startsWith(`${accounts.origin}/login?attempt=`))) && Date.now() < end)
      await new Promise((r) => setTimeout(r, 100));
    assert.ok(loginUrl, `the window opened no login page: ${opener.opened()}`);
    await confirmLogin(loginUrl, { displayName: "Window" });
    const signedIn = await nextReport("signed-in");
    assert.equal(signedIn.token, 64, JSON.stringify(signedIn));
    // For a person to look at: the page reported its state itself.
    await screenshot(xvfb.display, join(artifacts, "window-signed-in.png"));
  });

  test("a workspace chosen in the folder dialog starts the engine and reads 已连接", async (t) => {
    if (!engine) return t.skip("LANTERNA_TEST_ENGINE is not set (scripts/install-test-engine.sh)");
    await nextReport("create-clicked");
    const title = "Choose a workspace folder";
    const end = Date.now() + 30000;
    while ((await mapState(xvfb.display, title)) !== "IsViewable") {
      assert.ok(Date.now() < end, "the folder dialog did not show");
      await new Promise((r) => setTimeout(r, 200));
    }
    // The dialog opens on "Recent", where a typed folder cannot be chosen: "Home" (first places after Recent)
    // switches it to browsing, then the folder is typed into the location bar.
    await clickIn(xvfb.display, title, 57, 59);
    await new Promise((r) => setTimeout(r, 500));
    await typeInto(xvfb.display, title, "<ctrl-l>", `${folder}/`);
    await new Promise((r) => setTimeout(r, 500));
    await screenshot(xvfb.display, join(artifacts, "window-folder-typed.png"));
    await typeInto(xvfb.display, title, "<return>");
    // A typed folder may only be entered on the first Return; the second picks it.
    await new Promise((r) => setTimeout(r, 1500));
    if ((await mapState(xvfb.display, title)) === "IsViewable") await typeInto(xvfb.display, title, "<return>");
    await new Promise((r) => setTimeout(r, 1000));
    await screenshot(xvfb.display, join(artifacts, "window-folder-chosen.png"));
    const connected = await nextReport("connected", 180000);
    assert.equal(connected.stage, "connected", JSON.stringify(connected));
    await screenshot(xvfb.display, join(artifacts, "window-connected.png"));
  });
});
