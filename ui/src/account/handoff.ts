import { DesktopAuthApiError } from "./accountClient";

export interface HandoffOptions {
  accountOrigin: string | null;
  adminOrigin: string | null;
  transfer: (input: { returnTo: string; target: "web" | "admin" }) => Promise<string | null>;
}

/**
 * Account-service pages that open as they are: those that sign in by themselves (opening them signed in would
 * defeat their purpose) and the public terms, which a person reads before signing in.
 */
function opensAsItIs(path: string): boolean {
  return path === "/login" || path === "/signin" || path === "/terms" || path.startsWith("/auth/") || path.startsWith("/signin/");
}

/**
 * Turns a link to a hosted page into one that opens the browser already signed in as the desktop
 * account; any other link stays as it is. Never fails: the worst case opens the link itself.
 */
export function createLinkHandoff(options: HandoffOptions) {
  return async (url: string): Promise<string> => {
    let parsed: URL;
    try {
      parsed = new URL(url);
    } catch {
      return url;
    }
    const isAccount = !!options.accountOrigin && parsed.origin === options.accountOrigin;
    const isAdmin = !!options.adminOrigin && parsed.origin === options.adminOrigin;
    if (!isAccount && !isAdmin) return url;
    if (isAccount && opensAsItIs(parsed.pathname)) return url;
    const target = isAdmin ? "admin" : "web";
    const local = parsed.pathname + parsed.search + parsed.hash;
    const returnTo = isAdmin ? url : local === "/" ? "/account" : local;
    try {
      return (await options.transfer({ returnTo, target })) || url;
    } catch (error) {
      if (isAdmin && options.accountOrigin && error instanceof DesktopAuthApiError && error.status === 401) {
        const q = new URLSearchParams({ target: "admin", returnTo: url });
        return `${options.accountOrigin}/auth/session/handoff?${q.toString()}`;
      }
      return url;
    }
  };
}
