// The GTK window under Xvfb against the real lanterna-accounts on a port of its own: Login opens the login page
// in "the browser", confirming it lets the window in (polling), and a workspace created through the native
// folder dialog starts the real engine and reads "已连接". A script in the page (test hooks) clicks and reports.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { enginePath } from "../lib/serve.mjs";
import { pageScript, startWindowHarness } from "../lib/window_app.mjs";
import { SIGN_IN_STEPS, confirmWindowLogin } from "../lib/window_signin.mjs";
import { CONVERT, PYTHON, clickIn, mapState, typeInto } from "../lib/xvfb.mjs";

const haveTools = ["Xvfb", "import", CONVERT, PYTHON].every(
  (tool) => spawnSync("sh", ["-c", `command -v ${tool}`]).status === 0,
) && spawnSync(PYTHON, ["-c", "import Xlib"]).status === 0;
const engine = process.env.LANTERNA_TEST_ENGINE;

// Runs in the page: signs in, then clicks 新建工作区 and waits for the engine.
const STEPS = `${SIGN_IN_STEPS}
    await report({ stage: "create-clicked" });
    named("新建工作区").click();
    await until(() => named("已连接"), 180000, "已连接");
    await report({ stage: "connected" });`;

describe("desktop window sign-in and workspace", { skip: haveTools ? false : "needs Xvfb, imagemagick and python3-xlib" }, () => {
  let harness;
  let folder;
  let display;

  before(async () => {
    harness = await startWindowHarness();
    display = harness.xvfb.display;
    folder = join(harness.home.root, "projects", "windemo");
    mkdirSync(folder, { recursive: true });
    const { opener } = harness;
    harness.startWindow(pageScript(STEPS), { PATH: engine ? opener.pathBefore(enginePath(engine)) : opener.path });
  });

  after(async () => {
    await harness?.stop();
  });

  test("Login opens the login page; confirming it lets the window in", async () => {
    await confirmWindowLogin(harness, "Window");
    const signedIn = await harness.win.nextReport("signed-in");
    assert.equal(signedIn.token, 64, JSON.stringify(signedIn));
    // For a person to look at: the page reported its state itself.
    await harness.screenshot("window-signed-in.png");
  });

  test("a workspace chosen in the folder dialog starts the engine and reads 已连接", async (t) => {
    if (!engine) return t.skip("LANTERNA_TEST_ENGINE is not set (scripts/install-test-engine.sh)");
    await harness.win.nextReport("create-clicked");
    const title = "Choose a workspace folder";
    const end = Date.now() + 30000;
    while ((await mapState(display, title)) !== "IsViewable") {
      assert.ok(Date.now() < end, "the folder dialog did not show");
      await new Promise((r) => setTimeout(r, 200));
    }
    // The dialog opens on "Recent", where a typed folder cannot be chosen: "Home" (first places after Recent)
    // switches it to browsing, then the folder is typed into the location bar.
    await clickIn(display, title, 57, 59);
    await new Promise((r) => setTimeout(r, 500));
    await typeInto(display, title, "<ctrl-l>", `${folder}/`);
    await new Promise((r) => setTimeout(r, 500));
    await harness.screenshot("window-folder-typed.png");
    await typeInto(display, title, "<return>");
    // A typed folder may only be entered on the first Return; the second picks it.
    await new Promise((r) => setTimeout(r, 1500));
    if ((await mapState(display, title)) === "IsViewable") await typeInto(display, title, "<return>");
    await new Promise((r) => setTimeout(r, 1000));
    await harness.screenshot("window-folder-chosen.png");
    const connected = await harness.win.nextReport("connected", 180000);
    assert.equal(connected.stage, "connected", JSON.stringify(connected));
    await harness.screenshot("window-connected.png");
  });
});
