import type { WorkspaceInfo, WorkspaceQuillionConfig } from "../native/types";
import type { ReloadState, ReloadTrigger } from "../core/store/reload";
import { displayName, folderName, isRemote } from "./labels";

export type ReloadReason = "skills" | "commands" | "agents" | "config";

export interface ReloadMark {
  reason: ReloadReason;
  trigger: ReloadTrigger;
}

const EDITING_TOOLS = new Set(["write", "edit", "patch", "create_file", "replace_in_file", "delete", "rename", "move"]);
const SEP = String.raw`[\\/]`;
const EXT = "(?:json|jsonc|yaml|yml|toml)";
const WORKSPACE_CONFIG = new RegExp(String.raw`(?:^|[\\/\s"'\x60])quillion(?:\.[\w-]+)*\.${EXT}\b`, "i");
const SKILL = new RegExp(String.raw`(?:\.opencode|opencode|\.claude|\.agents)${SEP}skills${SEP}([^\\/\s"'\x60]+)${SEP}SKILL\.md`);
const COMMAND = new RegExp(String.raw`(?:^|[\\/\s"'\x60])\.?commands${SEP}([^\\/\s"'\x60]+)\.md\b`);
const AGENT = new RegExp(String.raw`(?:^|[\\/\s"'\x60])\.?agents${SEP}([^\\/\s"'\x60]+)\.md\b`);
const ENGINE_CONFIG = new RegExp(String.raw`(?:^|[\\/\s"'\x60])(opencode(?:\.[\w-]+)*\.${EXT})\b`, "i");
const ENGINE_FOLDER = new RegExp(String.raw`(?:^|${SEP})\.?opencode${SEP}`);

function strings(value: unknown, out: string[] = [], depth = 0): string[] {
  if (depth > 8) return out;
  if (typeof value === "string") out.push(value);
  else if (Array.isArray(value)) for (const v of value) strings(v, out, depth + 1);
  else if (value && typeof value === "object") for (const v of Object.values(value)) strings(v, out, depth + 1);
  return out;
}

function pathAround(text: string, index: number, length: number): string {
  const start = text.slice(0, index).search(/[^\s"'`]*$/);
  const rest = text.slice(index + length).match(/^[^\s"'`]*/)?.[0] ?? "";
  return text.slice(start, index + length + rest.length).replace(/^[\s"'`]+/, "");
}

function markOf(text: string): ReloadMark | null {
  if (WORKSPACE_CONFIG.test(text)) return null;
  let m = SKILL.exec(text);
  if (m) return { reason: "skills", trigger: { type: "skill", name: m[1], path: pathAround(text, m.index, m[0].length) } };
  m = COMMAND.exec(text);
  if (m) return { reason: "commands", trigger: { type: "command", name: m[1], path: pathAround(text, m.index, m[0].length) } };
  m = AGENT.exec(text);
  if (m) return { reason: "agents", trigger: { type: "agent", name: m[1], path: pathAround(text, m.index, m[0].length) } };
  m = ENGINE_CONFIG.exec(text);
  if (m) return { reason: "config", trigger: { type: "config", name: m[1], path: pathAround(text, m.index, m[0].length) } };
  m = ENGINE_FOLDER.exec(text);
  if (m) return { reason: "config", trigger: { type: "config", name: null, path: pathAround(text, m.index, m[0].length) } };
  return null;
}

export interface ToolEdit {
  tool: string;
  input?: unknown;
  patch?: unknown;
  diff?: unknown;
}

/**
 * Whether an editing tool touched something the engine reads only at start: skills, commands,
 * agents or its own configuration. The workspace's own configuration file needs no reload.
 */
export function detectReloadMark(edit: ToolEdit): ReloadMark | null {
  if (!EDITING_TOOLS.has(edit.tool)) return null;
  const source = edit.input ?? edit.patch ?? edit.diff;
  for (const text of strings(source)) {
    const mark = markOf(text);
    if (mark) return mark;
  }
  return null;
}

const NAMED_PREFIX: Record<string, string> = { skill: "Skill ", command: "Command ", agent: "Agent " };
const UNNAMED: Record<string, string> = {
  skill: "Skills 已变更，重新加载后生效。",
  command: "Commands 已变更，重新加载后生效。",
  agent: "Agents 已变更，重新加载后生效。",
};
const SINGLE_REASON: Record<string, string> = {
  skills: "Skills 已变更，如未立即显示请重新加载 engine。",
  agents: "Agents 在启动时加载，重新加载 engine 以应用更改。",
  commands: "Commands 在启动时加载，重新加载 engine 以应用更改。",
};

export function reloadTitle(reload: Pick<ReloadState, "reasons" | "trigger">): string {
  const t = reload.trigger;
  const name = t?.name?.trim();
  if (t && t.type in NAMED_PREFIX) return name ? `${NAMED_PREFIX[t.type]}"${name}" 已更新，重新加载后可用。` : UNNAMED[t.type];
  if (t?.type === "config" && name) return `Config '${name}' 已更新，重新加载后应用。`;
  if (reload.reasons.length === 1 && reload.reasons[0] in SINGLE_REASON) return SINGLE_REASON[reload.reasons[0]];
  return "Lanterna 配置已变更，重新加载后生效。";
}

export interface ReloadSettings {
  auto: boolean;
  resume: boolean;
}

export const DEFAULT_RELOAD_SETTINGS: ReloadSettings = { auto: true, resume: false };

/** Without reload settings the engine reloads by itself; resuming counts only while that is on. */
export function readReloadSettings(config: WorkspaceQuillionConfig | null | undefined): ReloadSettings {
  const reload = config?.reload;
  if (!reload) return DEFAULT_RELOAD_SETTINGS;
  const auto = reload.auto !== false;
  return { auto, resume: auto && reload.resume === true };
}

/** The workspace configuration with new reload settings, everything else kept or filled in. */
export function withReloadSettings(
  config: WorkspaceQuillionConfig | null | undefined,
  workspace: WorkspaceInfo,
  settings: ReloadSettings,
  now: number,
): WorkspaceQuillionConfig {
  const kept = config?.workspace ?? null;
  const roots = config?.authorizedRoots?.filter((r) => r.trim()) ?? [];
  return {
    version: config?.version ?? 1,
    workspace: {
      name: kept?.name?.trim() || displayName(workspace) || folderName(workspace.path),
      createdAt: kept?.createdAt ?? workspace.createdAt ?? now,
      preset: kept?.preset ?? (workspace.preset || null),
    },
    authorizedRoots: roots.length > 0 ? roots : [workspace.path],
    reload: { auto: settings.auto, resume: settings.auto && settings.resume },
  };
}

export type ReloadMode = "unsupported" | "auto" | "manual";

export function reloadPolicy(workspace: WorkspaceInfo | null, desktop: boolean, settings: ReloadSettings | null): ReloadMode {
  if (!workspace) return "unsupported";
  if (isRemote(workspace)) return workspace.remoteType === "quillion" ? "manual" : "unsupported";
  if (!desktop) return "unsupported";
  return settings?.auto ? "auto" : "manual";
}

export interface AutoReloadInput {
  reload: ReloadState;
  mode: ReloadMode;
  reloadBusy: boolean;
  activeRunSessionId: string | null;
  /** The trigger stamp the last automatic run answered. */
  lastRunStamp: number | null;
}

/** The trigger stamp to run the reload for now, or null when it must wait or already ran. */
export function autoReloadStamp(i: AutoReloadInput): number | null {
  if (!i.reload.pending || i.mode === "unsupported" || i.reloadBusy || i.activeRunSessionId) return null;
  const stamp = i.mode === "auto" ? i.reload.lastTriggeredAt : i.reload.applyRequestedAt;
  if (stamp === null || stamp === i.lastRunStamp) return null;
  return stamp;
}

export interface ReloadNotice {
  title: string;
  description: string | null;
  action: { kind: "stop-and-reload" | "reload"; label: string; disabled: boolean };
  /** The text of the loading toast while stopping or reloading. */
  progress: string | null;
}

export function reloadNotice(i: {
  reload: ReloadState;
  mode: ReloadMode;
  activeRunSessionId: string | null;
  stopping: boolean;
  reloadBusy: boolean;
}): ReloadNotice {
  const title = reloadTitle(i.reload);
  const progress = i.stopping ? "正在停止当前运行..." : i.reloadBusy ? "正在应用最新配置..." : null;
  if (i.activeRunSessionId) {
    const applies = i.mode === "auto" || (i.mode === "manual" && i.reload.applyRequestedAt !== null);
    return {
      title,
      description: applies ? "当前任务结束后会自动重新加载 workspace engine。" : "请先停止运行中的任务，再重新加载 workspace engine。",
      action: { kind: "stop-and-reload", label: i.stopping ? "停止中..." : "停止并重载", disabled: i.stopping },
      progress,
    };
  }
  const reloadable = i.mode !== "unsupported";
  return {
    title,
    description: reloadable ? null : "Workspace runtime 当前无法重新加载。",
    action: {
      kind: "reload",
      label: i.reloadBusy ? "重新加载中..." : "重新加载",
      disabled: !reloadable || i.reloadBusy,
    },
    progress,
  };
}
