import { createAccountClient, type AccountClient } from "./accountClient";
import { createAdminClient, type AdminClient } from "./adminClient";
import { buildAccountConfig } from "./config";
import type { AccountGateController } from "./gate";
import { createLinkHandoff } from "./handoff";
import { isServedPage } from "../bridge/install";
import { appFetch } from "../native/http";

let account: AccountClient | null = null;
let admin: AdminClient | null = null;
let gate: AccountGateController | null = null;

/** The account client of this build (null origin when the configuration is invalid). */
export function accountClient(): AccountClient {
  if (!account) account = createAccountClient({ origin: buildAccountConfig().config?.accountOrigin ?? null });
  return account;
}

/** The admin service client; it has a token only while the gate says the account is signed in. */
export function adminClient(): AdminClient {
  if (!admin) {
    admin = createAdminClient({
      origin: buildAccountConfig().config?.adminOrigin ?? null,
      getToken: () => gate?.signedInToken() ?? null,
      // A page served by `lanterna serve` may only connect to its own origin: it asks the native side instead.
      fetch: isServedPage() ? appFetch : undefined,
    });
  }
  return admin;
}

/** The mounted gate registers itself so that other screens can ask for the signed-in token. */
export function registerGate(controller: AccountGateController | null) {
  gate = controller;
  if (!controller) admin?.clearCache();
}

/** The Platform's desktop openLink passes every link through this. */
export function accountLinkHandoff() {
  const config = buildAccountConfig().config;
  return createLinkHandoff({
    accountOrigin: config?.accountOrigin ?? null,
    adminOrigin: config?.adminOrigin ?? null,
    transfer: (input) => accountClient().transfer(input),
  });
}

/** The mounted gate, for screens that show who is signed in. */
export function mountedGate(): AccountGateController | null {
  return gate;
}
