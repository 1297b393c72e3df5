// The interface of a running `lanterna serve` in a fresh Chromium profile, and the gate's landmarks.
import { launchContext } from "./browser.mjs";
import { shellService } from "./serve.mjs";
import { TOKEN_KEY, storeAccountToken } from "./accounts.mjs";

/** Opens the app (optionally already holding an account token) and waits for its first screen. */
export async function openApp(server, { token = null, path = "" } = {}) {
  const context = await launchContext();
  if (token) await context.context.addInitScript(storeAccountToken, token);
  const page = await context.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${server.origin}${path}#token=${server.token}`);
  await page.waitForFunction(() => document.documentElement.dataset.lanternaReady === "1", null, { timeout: 30000 });
  return { page, context, errors };
}

/** The sign-in screen's button. */
export const loginButton = (page) => page.getByRole("region", { name: "登录" }).getByRole("button", { name: "Login", exact: true });

/** Past the gate: the workbench's own "new workspace" button is there. */
export const newWorkspaceButton = (page) => page.getByRole("button", { name: "新建工作区" }).first();

export const storedToken = (page) => page.evaluate((key) => localStorage.getItem(key), TOKEN_KEY);

/**
 * Delivers a deep link the way the native side does (its "lanterna:deep-link-native" event), once the page's
 * event stream is open: a marker link goes first until the page has seen it.
 */
export async function deliverDeepLink(server, page, link) {
  await page.evaluate(() => {
    window.__e2eLinks = [];
    window.__LANTERNA_BRIDGE__.listen("lanterna:deep-link-native", (p) => window.__e2eLinks.push(p));
  });
  const end = Date.now() + 15000;
  while (!(await page.evaluate(() => window.__e2eLinks.length > 0))) {
    if (Date.now() > end) throw new Error("the page never received the marker deep link");
    await shellService(server, "test.emit", { name: "lanterna:deep-link-native", payload: ["lanterna://e2e-marker"] });
    await new Promise((r) => setTimeout(r, 300));
  }
  const sent = await shellService(server, "test.emit", { name: "lanterna:deep-link-native", payload: [link] });
  if (sent.status !== 200) throw new Error(`test.emit refused: ${JSON.stringify(sent)}`);
}

/** Waits until `check` holds, nudging the page's refresh-on-focus meanwhile. */
export async function untilWithFocus(page, check, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await check()) return true;
    if (Date.now() > end) return false;
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await new Promise((r) => setTimeout(r, 500));
  }
}
