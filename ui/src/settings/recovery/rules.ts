import type { CacheResetResult } from "../../native/commands";
import type { ExecResult } from "../../native/types";

/** What the cache repair did, in one line. */
export function cacheRepairSummary(result: CacheResetResult): string {
  const removed = result.removed?.length ?? 0;
  const missing = result.missing?.length ?? 0;
  const errors = result.errors?.length ?? 0;
  if (errors > 0) return `已删除 ${removed} 项，缺失 ${missing} 项，错误 ${errors} 项。`;
  return `已删除 ${removed} 项，缺失 ${missing} 项。`;
}

/** The install's outcome: done, else what the installer wrote to stderr, else a general sentence. */
export function installOutcome(result: ExecResult): { ok: boolean; text: string } {
  if (result.ok) return { ok: true, text: "OpenCode 安装已完成。" };
  const stderr = result.stderr?.trim();
  return { ok: false, text: stderr || "OpenCode 安装失败。" };
}

/** The install log as the person sees it at the end: the installer's own output, then its errors. */
export function installLog(result: ExecResult): string {
  return [result.stdout?.trim(), result.stderr?.trim()].filter(Boolean).join("\n");
}

export const RESET_TEXT = {
  title: "清空桌面状态",
  confirm: "这会删除此构建的所有 Lanterna 和 OpenCode 桌面状态，然后退出 Lanterna。",
  closing: "已删除桌面状态。Lanterna 正在关闭...",
} as const;
