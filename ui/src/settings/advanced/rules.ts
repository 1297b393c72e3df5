import type { CleanupResult } from "../../native/commands";
import type { EngineDoctor, WorkspaceInfo, WorkspaceQuillionConfig } from "../../native/types";
import type { EngineSource, StartupPreference } from "../../core/prefs";

// Member names whose values are credentials. `key` alone is matched whole so ordinary keys ("keybinds") stay.
const SECRET_MEMBER = /token|secret|password|passwd|authorization|cookie|credential|api[-_]?key|private[-_]?key|access[-_]?key|^key$/i;
// Credentials that show up inside free text such as a process's output.
const SECRET_TEXT: [RegExp, string][] = [
  [/\b(Bearer|Basic)\s+[A-Za-z0-9._~+/=-]{6,}/g, "$1 [redacted]"],
  [/\b(sk|pk|rk|ghp|gho|xox[abp])[-_][A-Za-z0-9_-]{8,}/g, "[redacted]"],
  [/(\/\/[^/\s:@]+:)[^@\s/]+@/g, "$1[redacted]@"],
  [/\b([A-Z0-9_]*(?:TOKEN|SECRET|PASSWORD|API_KEY)[A-Z0-9_]*)=\S+/g, "$1=[redacted]"],
];

export function redactText(text: string): string {
  let out = text;
  for (const [pattern, replacement] of SECRET_TEXT) out = out.replace(pattern, replacement);
  return out;
}

/**
 * A result for the screen as indented JSON: credential members replaced (whatever their value), credentials
 * inside text masked, repeated objects marked instead of looping.
 */
export function redactedResult(value: unknown): string {
  const seen = new WeakSet<object>();
  const replacer = function (this: unknown, key: string, v: unknown): unknown {
    if (key && SECRET_MEMBER.test(key) && v !== null && v !== undefined && v !== "") return "[redacted]";
    if (typeof v === "string") return redactText(v);
    if (typeof v === "bigint" || typeof v === "symbol" || typeof v === "function") return "<unserializable>";
    if (v && typeof v === "object") {
      if (seen.has(v)) return "<circular>";
      seen.add(v);
    }
    return v;
  };
  try {
    return JSON.stringify(value, replacer, 2) ?? "null";
  } catch {
    return "<unserializable>";
  }
}

/** The local workspace file: the workspace folder + ".opencode" + "quillion.json", with the folder's own separator. */
export function workspaceConfigPath(folder: string): string {
  const sep = folder.includes("\\") && !folder.includes("/") ? "\\" : "/";
  const base = folder.endsWith(sep) ? folder.slice(0, -1) : folder;
  return `${base}${sep}.opencode${sep}quillion.json`;
}

/**
 * The workspace file back at its defaults: version kept (else 1), the workspace's name, creation time and preset
 * kept where the file has them (else taken from the workspace), the folder as the only authorized root, no reload
 * settings.
 */
export function defaultWorkspaceConfig(
  current: WorkspaceQuillionConfig | null,
  workspace: Pick<WorkspaceInfo, "name" | "path" | "preset" | "createdAt">,
  now: number,
): WorkspaceQuillionConfig {
  const kept = current?.workspace ?? null;
  const version = typeof current?.version === "number" && Number.isInteger(current.version) && current.version > 0 ? current.version : 1;
  const name = kept?.name?.trim() || workspace.name.trim() || folderName(workspace.path);
  return {
    version,
    workspace: {
      name,
      createdAt: typeof kept?.createdAt === "number" ? kept.createdAt : (workspace.createdAt ?? now),
      preset: kept?.preset?.trim() || workspace.preset || "starter",
    },
    authorizedRoots: [workspace.path],
    reload: null,
  };
}

function folderName(path: string): string {
  return (
    path
      .replace(/[\\/]+$/, "")
      .split(/[\\/]/)
      .pop() || path
  );
}

export type RawConfigCheck = { ok: true; value: Record<string, unknown> } | { ok: false; error: string };

/**
 * The editor's text checked before it may replace the engine configuration: JSON, an object, at least "{}".
 * `plugin_origins` is the engine's own bookkeeping and is never sent back.
 */
export function checkRawConfig(text: string): RawConfigCheck {
  const trimmed = text.trim();
  if (trimmed.length < 2) return { ok: false, error: "配置至少需要 2 个字符（例如 {}）。" };
  let parsed: unknown;
  try {
    parsed = JSON.parse(trimmed);
  } catch (e) {
    return { ok: false, error: `JSON 无效：${e instanceof Error ? e.message : String(e)}` };
  }
  if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return { ok: false, error: "配置必须是一个 JSON 对象。" };
  const { plugin_origins: _origins, ...rest } = parsed as Record<string, unknown>;
  return { ok: true, value: rest };
}

export function rawConfigText(config: unknown): string {
  const { plugin_origins: _origins, ...rest } = (config && typeof config === "object" ? config : {}) as Record<string, unknown>;
  return JSON.stringify(rest, null, 2);
}

export function doctorText(doctor: Pick<EngineDoctor, "found" | "version">): string {
  if (!doctor.found) return "未检测到 OpenCode CLI。";
  const version = doctor.version?.trim();
  return version ? `检测到 OpenCode CLI：${version}` : "检测到 OpenCode CLI。";
}

export function cleanupText(result: CleanupResult): string {
  const removed = result.removed?.length ?? 0;
  const errors = result.errors?.length ?? 0;
  if (errors > 0) return `已删除 ${removed} 个容器，出现 ${errors} 个错误。`;
  if (removed > 0) return `已删除 ${removed} 个 Lanterna 容器。`;
  return "未找到 Lanterna Docker 容器。";
}

export function probeText(result: unknown): string {
  const ready = !!result && typeof result === "object" && (result as { ready?: unknown }).ready === true;
  return ready ? "Sandbox 探测已成功完成。" : "Sandbox 探测失败。";
}

export function startupLabel(pref: StartupPreference | null): string {
  if (pref === "local") return "本地主机";
  if (pref === "server") return "远程连接";
  return "需要时询问";
}

export const ENGINE_SOURCE_TEXT: Record<EngineSource, string> = {
  sidecar: "下次将使用内置 OpenCode 引擎。",
  path: "下次将使用系统 OpenCode 二进制文件。",
  custom: "已选择自定义 OpenCode 二进制文件。",
};

export const exaText = (enabled: boolean) => (enabled ? "后续本地引擎运行将启用 Exa。" : "后续本地引擎运行将关闭 Exa。");
export const autoReloadText = (on: boolean) => (on ? "自动重载已开启。" : "自动重载已关闭。");
export const resumeText = (on: boolean) => (on ? "重载恢复偏好已开启。" : "重载恢复偏好已关闭。");

const plainObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);

function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (Array.isArray(a) && Array.isArray(b)) return a.length === b.length && a.every((v, i) => sameJson(v, b[i]));
  if (plainObject(a) && plainObject(b)) {
    const keys = Object.keys(a);
    return keys.length === Object.keys(b).length && keys.every((k) => k in b && sameJson(a[k], b[k]));
  }
  return false;
}

/**
 * The merge patch that turns `before` into `after`: changed and added members as they are now, removed ones as
 * null, objects compared member by member, lists replaced whole. Members left alone are not in it, so a save
 * touches only what the person edited.
 */
export function configPatch(before: Record<string, unknown>, after: Record<string, unknown>): Record<string, unknown> {
  const patch: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(after)) {
    const old = before[key];
    if (plainObject(old) && plainObject(value)) {
      const inner = configPatch(old, value);
      if (Object.keys(inner).length > 0) patch[key] = inner;
    } else if (!(key in before) || !sameJson(old, value)) {
      patch[key] = value;
    }
  }
  for (const key of Object.keys(before)) if (!(key in after)) patch[key] = null;
  return patch;
}

/** What a stored credential looks like in the editor. */
export const SECRET_MASK = "********";

/** A copy of the configuration with every credential's text replaced by the mask, for showing it. */
export function maskConfigSecrets(value: unknown, key = ""): unknown {
  if (typeof value === "string") return key && SECRET_MEMBER.test(key) && value !== "" ? SECRET_MASK : value;
  if (Array.isArray(value)) return value.map((v) => maskConfigSecrets(v));
  if (plainObject(value)) return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, maskConfigSecrets(v, k)]));
  return value;
}

/**
 * The edited configuration with each mask that still stands where a credential was put back to that credential,
 * so an untouched key is saved as it is and never as the mask.
 */
export function restoreConfigSecrets(edited: unknown, original: unknown): unknown {
  if (edited === SECRET_MASK && typeof original === "string") return original;
  if (Array.isArray(edited)) return edited.map((v, i) => restoreConfigSecrets(v, Array.isArray(original) ? original[i] : undefined));
  if (plainObject(edited)) {
    const from = plainObject(original) ? original : {};
    return Object.fromEntries(Object.entries(edited).map(([k, v]) => [k, restoreConfigSecrets(v, from[k])]));
  }
  return edited;
}
