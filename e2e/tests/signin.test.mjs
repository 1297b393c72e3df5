// Signing in to `lanterna serve` against the real lanterna-accounts on a port of its own, in the person's own
// browser (the page opens links there, never through the host's opener): clicking Login and following the link
// the screen shows, by the auth-callback deep link, refusals of forged and replayed grants, the terms page, the
// phone-binding screen, and a revoked session expiring into the sign-in screen with its banner.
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
  server = await startServe({ env: { LANTERNA_TEST_HOOKS: "1", LANTERNA_ACCOUNT_ORIGIN: accounts.origin }, recordOpener: false });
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
  await tab.getByLabel("Phone", { exact: true }).fill(phone);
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

/** The next page the browser opens in this context (a pop-up or a link's new tab), once it has loaded. */
async function nextPage(app, action) {
  const [opened] = await Promise.all([app.context.context.waitForEvent("page", { timeout: 15000 }), action()]);
  await opened.waitForLoadState();
  return opened;
}

describe("sign-in", () => {
  test("clicking Login opens the login page in this browser; following the shown link and confirming lets the app in", async () => {
    const app = await openApp(server);
    const { page } = app;
    const popup = await nextPage(app, () => loginButton(page).click());
    assert.match(popup.url(), new RegExp(`^${accounts.origin}/login\\?attempt=`), "Login opens the login page here");
    await popup.close();

    // A browser that blocked the pop-up still has the way in: the screen shows the login address as a link.
    const shown = page.getByRole("link", { name: "点此打开登录页" });
    await shown.waitFor();
    assert.match((await shown.getAttribute("href")) ?? "", new RegExp(`^${accounts.origin}/login\\?attempt=`));
    const tab = await nextPage(app, () => shown.click());
    await tab.getByLabel("Display name").fill("Polly");
    await tab.getByLabel("Phone", { exact: true }).fill("13800000000");
    await tab.getByRole("button", { name: "Confirm sign-in" }).click();
    await tab.getByText("Signed in as").first().waitFor();

    await newWorkspaceButton(page).waitFor({ timeout: 20000 });
    const token = await storedToken(page);
    assert.match(token ?? "", /^[0-9a-f]{64}$/);
    const me = await accounts.api("GET", "/auth/session/me", { token });
    assert.equal(me.body.user.displayName, "Polly");
    assert.equal(me.body.user.phone, "13800000000");
    assert.deepEqual(app.errors, []);
    await app.context.close();
  });

  test("the login page asks for the phone the app needs: leaving it empty is refused there, not later", async () => {
    const app = await openApp(server);
    try {
      await loginButton(app.page).waitFor();
      const attempt = await accounts.api("POST", "/auth/desktop/attempt", { body: { instanceId: "e2e-phone" } });
      const tab = await app.context.context.newPage();
      await tab.goto(attempt.body.loginUrl);
      await tab.getByLabel("Display name").fill("Empty");
      // Past the browser's own check of the required field: the service refuses in its words too.
      await tab.getByLabel("Phone", { exact: true }).evaluate((input) => input.removeAttribute("required"));
      await tab.getByRole("button", { name: "Confirm sign-in" }).click();
      await tab.getByText("Enter a phone number.").waitFor();
      const status = await fetch(`${accounts.origin}/auth/desktop/attempt/${attempt.body.attemptId}/status?pollSecret=${attempt.body.pollSecret}`);
      assert.equal((await status.json()).status, "pending");
    } finally {
      await app.context.close();
    }
  });

  test("服务条款 opens the terms page in this browser", async () => {
    const app = await openApp(server);
    // Closed whatever happens: a signed-out page left open would take the grants later tests deliver.
    try {
      const tab = await nextPage(app, () => app.page.getByRole("button", { name: "服务条款" }).click());
      assert.equal(tab.url(), `${accounts.origin}/terms`);
      await tab.getByRole("heading", { name: "Terms of service" }).waitFor();
      assert.equal(await tab.getByText("Sign-in needed").count(), 0);
    } finally {
      await app.context.close();
    }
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

  test("without a phone the phone-binding screen shows; 前往绑定手机号 opens the profile page here, saving a phone lets the app in", async () => {
    const app = await openApp(server);
    const { page } = app;
    await loginButton(page).waitFor();
    const { tab, link } = await grantLink(app, { displayName: "Nophone" });
    await tab.close();
    await deliverDeepLink(server, page, link);
    await newWorkspaceButton(page).waitFor({ timeout: 20000 });
    const me = await accounts.api("GET", "/auth/session/me", { token: await storedToken(page) });
    accounts.clearPhone(me.body.user.id);
    const binding = page.getByRole("heading", { name: "绑定手机号" });
    assert.equal(await untilWithFocus(page, () => binding.isVisible()), true, "the phone-binding screen shows");
    assert.equal(await newWorkspaceButton(page).count(), 0, "the application stays hidden");

    // The browser that confirmed the login holds the service's session: the profile form opens in it.
    const profile = await nextPage(app, () => page.getByRole("button", { name: "前往绑定手机号" }).click());
    const url = new URL(profile.url());
    assert.equal(url.origin, accounts.origin);
    assert.equal(url.pathname, "/signin/complete-profile");
    assert.equal(url.searchParams.get("client"), "desktop");
    assert.ok(url.searchParams.get("instanceId"));
    await profile.getByLabel("Phone", { exact: true }).fill("13900000000");
    await profile.getByRole("button", { name: "Save" }).click();
    await profile.getByText("Profile saved").first().waitFor();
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
