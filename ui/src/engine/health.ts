import { appFetch } from "../native/http";

export const ACTIVATION_HEALTH_TIMEOUT_MS = 12_000;
const POLL_MS = 250;

export interface HealthDeps {
  fetch: typeof fetch;
  sleep: (ms: number) => Promise<void>;
  now: () => number;
}

const defaultDeps: HealthDeps = {
  fetch: appFetch,
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  now: () => Date.now(),
};

/**
 * Asks GET /global/health until it says healthy or the time is up; fails with the last reason
 * seen so the person learns why the engine did not come up.
 */
export async function waitForHealth(
  baseUrl: string,
  auth: string | null,
  timeoutMs = 10_000,
  deps: HealthDeps = defaultDeps,
): Promise<unknown> {
  const url = `${baseUrl.replace(/\/+$/, "")}/global/health`;
  const deadline = deps.now() + timeoutMs;
  let last: string | null = null;
  while (deps.now() < deadline) {
    try {
      const res = await deps.fetch(url, { headers: auth ? { authorization: auth } : {} });
      const body: unknown = res.ok ? await res.json().catch(() => null) : null;
      if (body && typeof body === "object" && (body as { healthy?: unknown }).healthy === true) return body;
      last = res.ok ? "Server reported unhealthy" : `Server answered ${res.status}`;
    } catch (error) {
      last = error instanceof Error ? error.message : String(error);
    }
    await deps.sleep(POLL_MS);
  }
  throw new Error(last ?? "Timed out waiting for server health");
}
