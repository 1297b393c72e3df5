// Signing in to `lanterna serve` against the real lanterna-accounts on a port of its own: by polling while the
// login page is confirmed in a second tab, by the auth-callback deep link, refusals of forged and replayed
// grants, the phone-binding screen, and a revoked session expiring into the sign-in screen with its banner.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { after, before, describe, test } from "node:test";
import { callbackOf, startAccounts } from "../lib/accounts.mjs";
import { deliverDeepLink, loginButton, newWorkspaceButton, openApp, storedToken, untilWithFocus } from "../lib/app.mjs";
import { startServe } from "../lib/serve.mjs";

let accounts;
let server;

before(async () => {
  accounts = await startAccounts();
  server = await startServe({ env: { LANTERNA_TEST_HOOKS: "1", LANTERNA_ACCOUNT_ORIGIN: accounts.origin } });
});

after(async () => {
  await server?.stop();
  await accounts?.stop();
});

/** Confirms a login page in a tab of the app's browser, as a person would; answers the "Signed in" page's callback link. */
async function confirmInTab(app, loginUrl, { displayName = "E2E", phone = "13800000000" } = {}) {
  const tab = await app.context.context.newPage();
  await tab.goto(loginUrl);
  await tab.getByLabel("Display name").fill(displayName);
  await tab.getByLabel("Phone (optional)").fill(phone);
  await tab.getByRole("button", { name: "Confirm sign-in" }).click();
  const link = await tab.getByRole("link", { name: "Return to Lanterna" }).getAttribute("href", { timeout: 15000 });
  return { tab, link };
}

/** A login attempt the app knows nothing of, confirmed in a tab: its grant can only reach the app as a link. */
async function grantLink(app, profile) {
  const attempt = await accounts.api("POST", "/auth/desktop/attempt", { body: { instanceId: "e2e-elsewhere" } });
  assert.equal(attempt.status, 200, JSON.stringify(attempt));
  return confirmInTab(app, attempt.body.loginUrl, profile);
}

/** The login URLs the app sent to "the browser" so far. */
const loginUrls = () => server.opened().filter((u) => u.startsWith(`${accounts.origin}/login?attempt=`));

describe("sign-in", () => {
  test("by polling: Login opens the login page, confirming it there lets the app in", async () => {
    const app = await openApp(server);
    const { page } = app;
    const before = loginUrls().length;
    await loginButton(page).click();
    await page.getByRole("button", { name: "取消" }).waitFor();
    const end = Date.now() + 15000;
    while (loginUrls().length === before && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
    const loginUrl = loginUrls().at(-1);
    assert.ok(loginUrls().length > before && loginUrl, `the app opened no login page: ${server.opened()}`);

    await confirmInTab(app, loginUrl, { displayName: "Polly" });
    await newWorkspaceButton(page).waitFor({ timeout: 20000 });
    const token = await storedToken(page);
    assert.match(token ?? "", /^[0-9a-f]{64}$/);
    const me = await accounts.api("GET", "/auth/session/me", { token });
    assert.equal(me.body.user.displayName, "Polly");
    assert.deepEqual(app.errors, []);
    await app.context.close();
  });

  test("by the auth-callback deep link; the same grant again and a forged one are refused", async () => {
    const first = await openApp(server);
    await loginButton(first.page).waitFor();
    const { link } = await grantLink(first, { displayName: "Linda" });
    const callback = new URL(link);
    assert.equal(callback.searchParams.get("status"), "success");
    await deliverDeepLink(server, first.page, link);
    await newWorkspaceButton(first.page).waitFor({ timeout: 20000 });
    const me = await accounts.api("GET", "/auth/session/me", { token: await storedToken(first.page) });
    assert.equal(me.body.user.displayName, "Linda");
    await first.context.close();

    const forged = new URL(link);
    forged.searchParams.set("grant", randomBytes(32).toString("hex"));
    const cases = [
      { name: "replayed", link, message: "This sign-in grant has already been used. Sign in again." },
      { name: "forged", link: forged.href, message: "This sign-in grant is not valid. Sign in again." },
    ];
    for (const c of cases) {
      const other = await openApp(server);
      await loginButton(other.page).waitFor();
      await deliverDeepLink(server, other.page, c.link);
      await other.page.getByRole("alert").filter({ hasText: c.message }).waitFor({ timeout: 15000 });
      assert.equal(await loginButton(other.page).isVisible(), true, `${c.name}: the gate stays shut`);
      assert.equal(await storedToken(other.page), null, `${c.name}: no token is kept`);
      await other.context.close();
    }
  });

  test("without a phone the phone-binding screen shows; saving a phone on the profile page lets the app in", async () => {
    const app = await openApp(server);
    const { page } = app;
    await loginButton(page).waitFor();
    const { tab, link } = await grantLink(app, { displayName: "Nophone", phone: "" });
    await deliverDeepLink(server, page, link);
    await page.getByRole("heading", { name: "绑定手机号" }).waitFor({ timeout: 20000 });
    assert.equal(await newWorkspaceButton(page).count(), 0, "the application stays hidden");

    await page.getByRole("button", { name: "前往绑定手机号" }).click();
    const end = Date.now() + 10000;
    let profileUrl;
    while (!(profileUrl = server.opened().find((u) => u.includes("/signin/complete-profile"))) && Date.now() < end)
      await new Promise((r) => setTimeout(r, 100));
    assert.ok(profileUrl, `no profile page opened: ${server.opened()}`);
    const url = new URL(profileUrl);
    assert.equal(url.origin, accounts.origin);
    assert.equal(url.searchParams.get("client"), "desktop");
    assert.ok(url.searchParams.get("instanceId"));

    // The tab that confirmed the login holds the service's browser session: the profile form opens there.
    await tab.goto(profileUrl);
    await tab.getByLabel("Phone", { exact: true }).fill("13900000000");
    await tab.getByRole("button", { name: "Save" }).click();
    await tab.getByText("Profile saved").first().waitFor();
    assert.equal(await untilWithFocus(page, () => newWorkspaceButton(page).isVisible()), true, "the app opens once the phone is saved");
    await app.context.close();
  });

  test("a revoked session expires: the banner shows over the sign-in screen and the token is gone", async () => {
    const app = await openApp(server);
    const { page } = app;
    await loginButton(page).waitFor();
    const { link } = await grantLink(app, { displayName: "Rev" });
    await deliverDeepLink(server, page, link);
    await newWorkspaceButton(page).waitFor({ timeout: 20000 });
    const token = await storedToken(page);
    const me = await accounts.api("GET", "/auth/session/me", { token });
    assert.match(accounts.revoke("--user", me.body.user.id), /^revoked [1-9]\d* sessions?$/);

    const banner = page.getByRole("alert").filter({ hasText: "登录已过期，请重新登录后继续操作。" });
    assert.equal(await untilWithFocus(page, () => banner.isVisible()), true, "the expiry banner shows");
    await loginButton(page).waitFor();
    assert.equal(await storedToken(page), null);
    assert.equal(await newWorkspaceButton(page).count(), 0);
    await banner.getByRole("button", { name: "知道了" }).click();
    await banner.waitFor({ state: "detached" });
    await app.context.close();
  });
});
