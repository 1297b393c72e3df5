export const SIDEBAR_COOKIE = "sidebar_state";
const MAX_AGE = 60 * 60 * 24 * 7;

export function readSidebarOpen(cookie: string): boolean {
  const match = /(?:^|;\s*)sidebar_state=([^;]*)/.exec(cookie);
  return match ? match[1] !== "false" : true;
}

export function sidebarCookie(open: boolean): string {
  return `${SIDEBAR_COOKIE}=${open ? "true" : "false"}; path=/; max-age=${MAX_AGE}`;
}
