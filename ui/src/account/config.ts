/** Where the hosted account and admin services live; fixed when the interface is built. */
export const DEFAULT_SERVICE_ORIGIN = "http://127.0.0.1:47600";
export const CONFIG_ERROR_PREFIX = "桌面端认证配置错误：";

export interface AccountConfig {
  accountOrigin: string;
  adminOrigin: string;
}

export class AccountConfigError extends Error {
  constructor(detail: string) {
    super(CONFIG_ERROR_PREFIX + detail);
    this.name = "AccountConfigError";
  }
}

/** Validates one setting and answers its origin ("scheme://host[:port]"). */
export function validateOrigin(setting: string, value: string): string {
  const raw = value.trim();
  let url: URL;
  try {
    url = new URL(raw);
  } catch {
    throw new AccountConfigError(`${setting} must use http or https`);
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") {
    throw new AccountConfigError(`${setting} must use http or https`);
  }
  // new URL() turns "http://h" into "http://h/" and folds "h//" away: look at the text too.
  const afterHost = raw.replace(/^[a-z][a-z0-9+.-]*:\/\//i, "");
  const slash = afterHost.indexOf("/");
  const extra =
    url.username !== "" ||
    url.password !== "" ||
    url.search !== "" ||
    url.hash !== "" ||
    raw.includes("?") ||
    raw.includes("#") ||
    url.pathname !== "/" ||
    (slash >= 0 && slash !== afterHost.length - 1);
  if (extra) throw new AccountConfigError(`${setting} must be an origin only, without path, query, or hash`);
  return url.origin;
}

function loopbackSpelling(origin: string): "name" | "ip" | null {
  const host = new URL(origin).hostname;
  if (host === "localhost") return "name";
  if (host === "127.0.0.1") return "ip";
  return null;
}

export interface ConfigInput {
  VITE_ACCOUNT_ORIGIN?: string;
  VITE_ADMIN_ORIGIN?: string;
}

export const ACCOUNT_ORIGIN_OVERRIDE = "LANTERNA_ACCOUNT_ORIGIN";

/** Reads both origins (an unset or blank value takes the default); throws AccountConfigError. */
export function readAccountConfig(env: ConfigInput): AccountConfig {
  const pick = (v: string | undefined) => (typeof v === "string" && v.trim() ? v : DEFAULT_SERVICE_ORIGIN);
  const accountOrigin = validateOrigin("VITE_ACCOUNT_ORIGIN", pick(env.VITE_ACCOUNT_ORIGIN));
  const adminOrigin = validateOrigin("VITE_ADMIN_ORIGIN", pick(env.VITE_ADMIN_ORIGIN));
  const a = loopbackSpelling(accountOrigin);
  const b = loopbackSpelling(adminOrigin);
  // Cookies and stored sessions are kept per host name: mixing the two spellings splits them.
  if (a && b && a !== b) {
    throw new AccountConfigError(
      "VITE_ACCOUNT_ORIGIN and VITE_ADMIN_ORIGIN must spell the loopback host the same way (localhost or 127.0.0.1)",
    );
  }
  return { accountOrigin, adminOrigin };
}

let cached: { config: AccountConfig | null; error: AccountConfigError | null } | null = null;
let override: string | null = null;

/**
 * The account origin the native side runs with, when it was moved from the built one. The admin service
 * follows it when the build put both at one origin (a local `lanterna-accounts` serves both).
 */
export function withAccountOrigin(build: AccountConfig, value: string): AccountConfig {
  const accountOrigin = validateOrigin(ACCOUNT_ORIGIN_OVERRIDE, value);
  const adminOrigin = build.adminOrigin === build.accountOrigin ? accountOrigin : build.adminOrigin;
  const a = loopbackSpelling(accountOrigin);
  const b = loopbackSpelling(adminOrigin);
  if (a && b && a !== b) {
    throw new AccountConfigError(
      `${ACCOUNT_ORIGIN_OVERRIDE} and VITE_ADMIN_ORIGIN must spell the loopback host the same way (localhost or 127.0.0.1)`,
    );
  }
  return { accountOrigin, adminOrigin };
}

/** Called once at start-up, before anything reads the configuration; blank or non-text values change nothing. */
export function setAccountOriginOverride(value: unknown) {
  override = typeof value === "string" && value.trim() ? value : null;
  cached = null;
}

/** The build's configuration, read once. */
export function buildAccountConfig(): { config: AccountConfig | null; error: AccountConfigError | null } {
  if (!cached) {
    const env = (import.meta.env ?? {}) as ConfigInput;
    try {
      const build = readAccountConfig(env);
      cached = { config: override === null ? build : withAccountOrigin(build, override), error: null };
    } catch (error) {
      cached = { config: null, error: error as AccountConfigError };
    }
  }
  return cached;
}
