// The real `lanterna-accounts` (built beside LANTERNA_BIN) on a free port with its own data folder, and the
// plain HTTP steps of its sign-in for tests that need a signed-in account without driving the login page.
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { lanternaBin } from "./serve.mjs";

export const TOKEN_KEY = "quillion.desktopAuth.token";

export function accountsBin() {
  return process.env.LANTERNA_ACCOUNTS_BIN || join(dirname(lanternaBin()), "lanterna-accounts");
}

/** Put into a page before its scripts run: the interface finds the account's token where it keeps it. */
export function storeAccountToken(token) {
  // Init scripts also run in about:blank, whose opaque origin has no storage.
  if (location.protocol !== "http:" && location.protocol !== "https:") return;
  localStorage.setItem("quillion.desktopAuth.token", token);
}

export async function startAccounts() {
  const dataDir = mkdtempSync(join(tmpdir(), "lanterna-accounts-e2e-"));
  const child = spawn(accountsBin(), ["--host", "127.0.0.1", "--port", "0", "--data-dir", dataDir], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const line = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`lanterna-accounts printed nothing in time; stderr: ${stderr}`)), 15000);
    createInterface({ input: child.stdout }).once("line", (l) => {
      clearTimeout(timer);
      resolve(l);
    });
    child.once("exit", (code) => reject(new Error(`lanterna-accounts exited with ${code}: ${stderr}`)));
  });
  const match = /^lanterna-accounts listening on (http:\/\/127\.0\.0\.1:\d+) /.exec(line);
  if (!match) throw new Error(`unexpected ready line: ${line}`);
  const origin = match[1];
  return {
    origin,
    dataDir,
    child,
    /** `lanterna-accounts revoke` against the running service's data folder; answers its output line. */
    revoke(...args) {
      const run = spawnSync(accountsBin(), ["revoke", ...args, "--data-dir", dataDir], { encoding: "utf8" });
      if (run.status !== 0) throw new Error(`revoke failed (${run.status}): ${run.stderr}`);
      return run.stdout.trim();
    },
    /**
     * Takes a user's phone away, as an account made before the login page asked for one would be: the page never
     * makes such an account, so the test edits the service's database (`sqlite3`, WAL: safe beside the service).
     */
    clearPhone(userId) {
      if (!/^[A-Za-z0-9_]+$/.test(userId)) throw new Error(`unexpected user id: ${userId}`);
      const run = spawnSync("sqlite3", [join(dataDir, "accounts.db"), `UPDATE users SET phone = '' WHERE id = '${userId}';`], {
        encoding: "utf8",
      });
      if (run.status !== 0) throw new Error(`sqlite3 failed (${run.status}): ${run.stderr}`);
    },
    async api(method, path, { body, token } = {}) {
      const headers = { Accept: "application/json" };
      if (token) headers.Authorization = `Bearer ${token}`;
      if (body !== undefined) headers["Content-Type"] = "application/json";
      const res = await fetch(`${origin}${path}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
      return { status: res.status, body: await res.json().catch(() => null) };
    },
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        await exited;
      }
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

const hidden = (html, name) => new RegExp(`name="${name}" value="([^"]*)"`).exec(html)?.[1] ?? null;

/** Confirms the login page of `loginUrl` the way a browser would; answers the grant of its callback link. */
export async function confirmLogin(loginUrl, { displayName = "E2E", phone = "13800000000" } = {}) {
  const form = await (await fetch(loginUrl)).text();
  const attempt = hidden(form, "attempt");
  const nonce = hidden(form, "nonce");
  if (!attempt || !nonce) throw new Error(`no login form at ${loginUrl}: ${form}`);
  const res = await fetch(new URL("/login", loginUrl), {
    method: "POST",
    headers: { "Content-Type": "application/x-www-form-urlencoded" },
    body: new URLSearchParams({ attempt, nonce, displayName, phone }).toString(),
  });
  const page = await res.text();
  const grant = callbackOf(page)?.searchParams.get("grant");
  if (res.status !== 200 || !grant) throw new Error(`login was not confirmed (${res.status}): ${page}`);
  return grant;
}

/** The `lanterna://auth-callback?...` link a "Signed in" page carries, as a URL. */
export function callbackOf(html) {
  const href = /href="(lanterna:\/\/auth-callback\?[^"]+)"/.exec(html)?.[1];
  return href ? new URL(href.replaceAll("&amp;", "&")) : null;
}

/** A desktop session token of a new local user, by attempt, login form and grant exchange. */
export async function signedInToken(accounts, profile) {
  const attempt = await accounts.api("POST", "/auth/desktop/attempt", { body: { instanceId: "e2e" } });
  const grant = await confirmLogin(attempt.body.loginUrl, profile);
  const exchanged = await accounts.api("POST", "/auth/session/exchange", { body: { grant } });
  if (exchanged.status !== 200) throw new Error(`grant exchange failed: ${JSON.stringify(exchanged)}`);
  return exchanged.body.token;
}
