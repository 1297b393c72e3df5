import { listenNative } from "../native/http";

/** The native side's words when no engine executable could be found (the start's not-found message). */
export function isEngineMissing(message: string | null | undefined): boolean {
  return (message ?? "").trimStart().startsWith("OpenCode CLI not found");
}

export const ENGINE_INSTALL_PROGRESS_EVENT = "lanterna://engine-install-progress";

export type InstallStep = "download" | "place" | "connect";
export const INSTALL_STEPS: { step: InstallStep; label: string }[] = [
  { step: "download", label: "下载引擎" },
  { step: "place", label: "安装到本机" },
  { step: "connect", label: "连接工作区" },
];

export interface InstallProgress {
  kind: "download" | "place" | "stdout" | "stderr";
  text: string;
}

export function parseInstallProgress(payload: unknown): InstallProgress | null {
  if (!payload || typeof payload !== "object") return null;
  const { kind, text } = payload as Record<string, unknown>;
  if (kind !== "download" && kind !== "place" && kind !== "stdout" && kind !== "stderr") return null;
  return { kind, text: typeof text === "string" ? text : "" };
}

export function onInstallProgress(cb: (progress: InstallProgress) => void): () => void {
  return listenNative(ENGINE_INSTALL_PROGRESS_EVENT, (payload) => {
    const progress = parseInstallProgress(payload);
    if (progress) cb(progress);
  });
}

/** The log a person watches: what npm printed, with the steps between, its last lines only. */
export const LOG_LINES = 200;
export function appendLog(log: string, progress: InstallProgress): string {
  let next = log;
  if (progress.kind === "download") next += `正在下载 ${progress.text}\n`;
  else if (progress.kind === "place") next += `正在安装到 ${progress.text}\n`;
  else next += progress.text;
  const lines = next.split("\n");
  return lines.length > LOG_LINES + 1 ? lines.slice(-(LOG_LINES + 1)).join("\n") : next;
}

/**
 * The one line that says why an install failed: npm's first telling error line (not its error code or the
 * pointer to its log file), else its last line, else a general sentence.
 */
export function installFailure(stderr: string | undefined, stdout: string | undefined): string {
  const lines = `${stderr ?? ""}\n${stdout ?? ""}`
    .split("\n")
    .map((l) => l.trim())
    .filter(Boolean);
  const errors = lines.filter((l) => /error|not found|ERR!/i.test(l));
  const telling = errors.find((l) => !/^npm (error|ERR!) (code\b|A complete log)/i.test(l));
  return telling ?? errors[0] ?? lines.at(-1) ?? "安装没有完成。";
}
