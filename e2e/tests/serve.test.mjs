// `lanterna serve` driven from headless Chromium: the page, its routes, theme and zoom, real native commands
// through the bridge, a native event reaching the page, and the HTTP service streaming chunk by chunk.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { signedInToken, startAccounts, storeAccountToken } from "../lib/accounts.mjs";
import { launchContext } from "../lib/browser.mjs";
import { ipc, startServe } from "../lib/serve.mjs";
import { startUpstream } from "../lib/upstream.mjs";

let server;
let upstream;
let accounts;
let accountToken;
let interfaceBuilt = false;

before(async () => {
  accounts = await startAccounts();
  accountToken = await signedInToken(accounts);
  server = await startServe({ env: { LANTERNA_TEST_HOOKS: "1", LANTERNA_ACCOUNT_ORIGIN: accounts.origin } });
  upstream = await startUpstream();
  const page = await (await fetch(server.origin)).text();
  interfaceBuilt = !page.includes("The interface was not built");
});

after(async () => {
  await upstream?.close();
  await server?.stop();
  await accounts?.stop();
});

/** A page opened with the token, ready (the interface marks the document once it rendered). */
async function openApp(path = "", init = null) {
  const context = await launchContext();
  await context.context.addInitScript(storeAccountToken, accountToken);
  if (init) await context.context.addInitScript(init);
  const page = await context.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${server.origin}${path}#token=${server.token}`);
  await page.waitForFunction(() => document.documentElement.dataset.lanternaReady === "1", null, { timeout: 15000 });
  return { page, context, errors };
}

describe("headless server", () => {
  test("prints its address, serves the page without a token, guards the bridge with it", async () => {
    assert.match(server.url, /^http:\/\/127\.0\.0\.1:\d+\/#token=\S+$/);
    const page = await fetch(server.origin);
    assert.equal(page.status, 200);
    const csp = page.headers.get("content-security-policy");
    assert.ok(csp.includes("script-src 'self'"), csp);
    assert.ok(!csp.includes("unsafe-eval"), csp);
    assert.equal(page.headers.get("access-control-allow-origin"), null);

    for (const auth of [undefined, "Bearer nope", `Basic ${server.token}`]) {
      const res = await fetch(`${server.origin}ipc/workspace_bootstrap`, {
        method: "POST",
        headers: auth ? { Authorization: auth } : {},
        body: "{}",
      });
      assert.equal(res.status, 401, `auth ${auth}`);
    }
    const unknown = await ipc(server, "no_such_command");
    assert.equal(unknown.status, 400);
    assert.deepEqual(unknown.body, { error: "Command no_such_command not found" });
  });

  test("the token leaves the address bar and the bridge is installed", async () => {
    const { page, context } = await openApp();
    assert.equal(new URL(page.url()).hash, "", "the token must not stay in the address");
    assert.equal(await page.evaluate(() => typeof window.__LANTERNA_BRIDGE__), "object");
    await context.close();
  });
});

describe("routes", () => {
  const cases = [
    { path: "no/such/view", check: async (page) => {
      await page.getByText("未找到").waitFor();
      await page.getByText("该视图不存在。").waitFor();
    } },
    { path: "settings", url: "/settings/general", check: async () => {} },
    { path: "settings/mcp", check: (page) => page.locator('[data-section="extensions"]').waitFor() },
    { path: "settings/identities", check: (page) => page.locator('[data-section="messaging"]').waitFor() },
    { path: "settings/automations", check: (page) => page.locator('[data-section="automations"]').waitFor() },
    { path: "settings/unknown", check: async (page) => {
      assert.equal(await page.locator("[data-section]:not([data-section=general])").count(), 0);
    } },
  ];
  for (const c of cases) {
    test(`/${c.path}`, async (t) => {
      if (!interfaceBuilt) return t.skip("the interface was not built into this executable");
      const { page, context, errors } = await openApp(c.path);
      if (c.url) await page.waitForURL((u) => new URL(u).pathname === c.url, { timeout: 10000 });
      await c.check(page);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

describe("appearance", () => {
  test("the stored theme applies at start", async (t) => {
    if (!interfaceBuilt) return t.skip("the interface was not built into this executable");
    const { page, context } = await openApp("", () => localStorage.setItem("quillion.themePref", "dark"));
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), true);
    await context.close();
  });

  test("Control+= zooms through the page's font size in a browser tab, clamped at 1.6, never asking for a window's zoom", async (t) => {
    if (!interfaceBuilt) return t.skip("the interface was not built into this executable");
    const windowCalls = [];
    const { page, context } = await openApp("", () => {
      if (!sessionStorage.getItem("zoom-seeded")) {
        sessionStorage.setItem("zoom-seeded", "1");
        localStorage.setItem("quillion.desktop-font-zoom.v1", "1.4");
      }
    });
    page.on("request", (r) => {
      if (r.url().includes("/ipc-shell/window.")) windowCalls.push(r.url());
    });
    const fontVar = () => page.evaluate(() => document.documentElement.style.getPropertyValue("--quillion-font-size"));
    await page.waitForFunction(() => document.documentElement.style.getPropertyValue("--quillion-font-size") !== "");
    assert.equal(await fontVar(), "22.4px");
    for (let i = 0; i < 5; i++) await page.keyboard.press("Control+Equal");
    await page.waitForFunction(() => document.documentElement.style.getPropertyValue("--quillion-font-size") === "25.6px");
    await page.keyboard.press("Control+Alt+Equal");
    await page.keyboard.press("Control+Digit0");
    await page.waitForFunction(() => document.documentElement.style.getPropertyValue("--quillion-font-size") === "16px");
    // A browser tab has no window: the server is never asked to zoom or decorate one.
    assert.deepEqual(windowCalls, []);
    await context.close();
  });
});

describe("bridge from the page", () => {
  test("workspace_bootstrap and workspace_create run natively", async () => {
    const { page, context } = await openApp();
    const boot = await page.evaluate(() => window.__LANTERNA_BRIDGE__.invoke("workspace_bootstrap", {}));
    assert.ok(Array.isArray(boot.workspaces), JSON.stringify(boot));

    const folder = join(server.home.root, "projects", "demo");
    mkdirSync(folder, { recursive: true });
    const created = await page.evaluate(
      (folderPath) => window.__LANTERNA_BRIDGE__.invoke("workspace_create", { folderPath, name: "Demo", preset: "starter" }),
      folder,
    );
    const entry = created.workspaces.find((w) => w.path === folder);
    assert.ok(entry, JSON.stringify(created));
    assert.equal(entry.name, "Demo");

    const again = await page.evaluate(() => window.__LANTERNA_BRIDGE__.invoke("workspace_bootstrap", {}));
    assert.ok(again.workspaces.some((w) => w.path === folder), "the new workspace was persisted natively");

    const failure = await page.evaluate(() =>
      window.__LANTERNA_BRIDGE__.invoke("no_such_command", {}).then(
        () => "resolved",
        (e) => e,
      ),
    );
    assert.equal(failure, "Command no_such_command not found");
    await context.close();
  });

  test("a native event reaches the page", async () => {
    const { page, context } = await openApp();
    await page.evaluate(() => {
      window.__got = [];
      window.__LANTERNA_BRIDGE__.listen("lanterna:deep-link-native", (p) => window.__got.push(p));
    });
    // The event stream opens asynchronously; emit until the page has it.
    await page.waitForFunction(async () => {
      await window.__LANTERNA_BRIDGE__.shell("test.emit", { name: "lanterna:deep-link-native", payload: ["lanterna://e2e"] });
      return window.__got.length > 0;
    }, null, { timeout: 10000, polling: 300 });
    assert.deepEqual(await page.evaluate(() => window.__got[0]), ["lanterna://e2e"]);
    await context.close();
  });

  test("the HTTP service streams a server-sent event response chunk by chunk", async () => {
    const { page, context } = await openApp();
    await page.evaluate(async (url) => {
      const res = await window.__LANTERNA_BRIDGE__.fetch({ method: "GET", url, headers: [["Accept", "text/event-stream"]], body: null });
      window.__res = { status: res.status, type: res.headers.get("content-type") };
      window.__reader = res.body.getReader();
    }, upstream.url("/sse"));
    assert.deepEqual(await page.evaluate(() => window.__res), { status: 200, type: "text/event-stream" });
    const readOne = () =>
      page.evaluate(async () => {
        const { value, done } = await window.__reader.read();
        return done ? null : new TextDecoder().decode(value);
      });
    upstream.release();
    assert.equal(await readOne(), "data: frame-1\n\n", "the first frame arrives while the upstream is still open");
    upstream.release();
    assert.equal(await readOne(), "data: frame-2\n\n");
    upstream.release(true);
    let rest = "";
    for (let chunk = await readOne(); chunk !== null; chunk = await readOne()) rest += chunk;
    assert.equal(rest, "data: frame-3\n\n");
    await context.close();
  });

  test("request bodies go as bytes, no-body statuses have none, cancelling fails with Request cancelled", async () => {
    const { page, context } = await openApp();
    const echo = await page.evaluate(async (url) => {
      const body = new Uint8Array([0, 1, 2, 255, 10, 13]);
      const res = await window.__LANTERNA_BRIDGE__.fetch({ method: "POST", url, headers: [], body });
      return { status: res.status, method: res.headers.get("x-seen-method"), bytes: [...new Uint8Array(await res.arrayBuffer())] };
    }, upstream.url("/echo"));
    assert.deepEqual(echo, { status: 200, method: "POST", bytes: [0, 1, 2, 255, 10, 13] });

    const empty = await page.evaluate(async (url) => {
      const res = await window.__LANTERNA_BRIDGE__.fetch({ method: "GET", url, headers: [], body: null });
      return { status: res.status, body: res.body === null };
    }, upstream.url("/no-content"));
    assert.deepEqual(empty, { status: 204, body: true });

    const cancelled = await page.evaluate(async (url) => {
      const controller = new AbortController();
      const res = await window.__LANTERNA_BRIDGE__.fetch({ method: "GET", url, headers: [], body: null }, controller.signal);
      const reading = res.body.getReader().read();
      controller.abort();
      return reading.then(() => "read", (e) => String(e.message ?? e));
    }, upstream.url("/sse"));
    assert.equal(cancelled, "Request cancelled");
    await context.close();
  });
});
