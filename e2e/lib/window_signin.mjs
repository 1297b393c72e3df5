// Signing the GTK window in through the real lanterna-accounts: the page clicks Login, the window opens the login
// page in "the browser" (a recording xdg-open), and the test confirms that page as a person would.
import assert from "node:assert/strict";
import { TOKEN_KEY, confirmLogin } from "./accounts.mjs";

/**
 * Page-script steps (for `pageScript`): clicks Login and reports "login-clicked", then waits for the workbench
 * and reports "signed-in" with the length of the token the interface stored.
 */
export const SIGN_IN_STEPS = `
    (await until(() => named("Login"), 60000, "Login")).click();
    await report({ stage: "login-clicked" });
    await until(() => named("新建工作区"), 120000, "the workbench");
    await report({ stage: "signed-in", token: (localStorage.getItem(${JSON.stringify(TOKEN_KEY)}) || "").length });`;

/** The test's side of SIGN_IN_STEPS in a window harness: once the page clicked Login, confirms the login page. */
export async function confirmWindowLogin({ win, opener, accounts }, displayName) {
  const clicked = await win.nextReport("login-clicked");
  assert.equal(clicked.stage, "login-clicked", JSON.stringify(clicked));
  const end = Date.now() + 30000;
  let loginUrl;
  while (!(loginUrl = opener.opened().find((u) => u.startsWith(`${accounts.origin}/login?attempt=`))) && Date.now() < end)
    await new Promise((r) => setTimeout(r, 100));
  assert.ok(loginUrl, `the window opened no login page: ${opener.opened()}`);
  await confirmLogin(loginUrl, { displayName });
}
