// The engine names new sessions "New session - 2025-01-02T03:04:05.678Z" (or "Child session - ...").
const DEFAULT_TITLE = /^(New session|Child session) - \d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/;

export function isDefaultTitle(title: string): boolean {
  return DEFAULT_TITLE.test(title.trim());
}

export const TITLE = { fresh: "新会话", loading: "正在同步对话", unnamed: "会话" };

export function headerTitle(input: { sessionId: string | null; loading: boolean; title?: string | null }): string {
  if (!input.sessionId) return TITLE.fresh;
  if (input.loading) return TITLE.loading;
  const title = input.title?.trim() ?? "";
  if (!title) return TITLE.unnamed;
  return isDefaultTitle(title) ? TITLE.fresh : title;
}

/** How many distinct names, ignoring case. */
export function distinctCount(names: (string | null | undefined)[]): number {
  return new Set(names.map((n) => (n ?? "").trim().toLowerCase()).filter(Boolean)).size;
}

export function greeting(displayName: string | null | undefined): string {
  return `下午好，${displayName?.trim() || "朋友"}`;
}
