import { readJson, type KeyValue } from "./storage";
import { clampZoom } from "./zoom";

export const KEYS = {
  theme: "quillion.themePref",
  density: "quillion.ui.density",
  fontZoom: "quillion.desktop-font-zoom.v1",
  hideTitlebar: "quillion.hideTitlebar",
  showThinking: "quillion.ui.showThinking",
  startupPref: "quillion.startupPref",
  engineSource: "quillion.engineSource",
  engineCustomBinPath: "quillion.engineCustomBinPath",
  engineRuntime: "quillion.engineRuntime",
  opencodeEnableExa: "quillion.opencodeEnableExa",
  updateLastCheckedAt: "quillion.updateLastCheckedAt",
  remoteAccessEnabled: "quillion.server.remoteAccessEnabled",
  workspaceLastSession: "quillion.workspace-last-session.v1",
  /** Index of the workspaces whose session list is kept; each list under `${key}:${workspaceId}`. */
  workspaceSessions: "quillion.workspace-sessions.v1",
  sessionDrafts: "quillion.ui.session-drafts.v1",
  sessionAgentMemory: "quillion.session-agent-memory.v1",
  desktopAuthToken: "quillion.desktopAuth.token",
  desktopAuthInstanceId: "quillion.desktopAuth.instanceId",
} as const;

const LEGACY_STARTUP_KEYS = ["quillion.modePref", "quillion_mode_pref"] as const;
const LEGACY_PREFERENCE_OBJECTS = ["quillion.global.dat:local.preferences", "quillion.preferences"] as const;
const LEGACY_SHOW_THINKING = "quillion.showThinking";

export type ThemeMode = "light" | "dark" | "system";
export type Density = "compact" | "comfortable";
export type StartupPreference = "local" | "server";
export type EngineSource = "path" | "sidecar" | "custom";
export type EngineRuntime = "direct" | "quillion-orchestrator";

export function readThemeMode(kv: KeyValue): ThemeMode {
  const v = kv.get(KEYS.theme);
  return v === "light" || v === "dark" || v === "system" ? v : "system";
}

export function readDensity(kv: KeyValue): Density {
  return kv.get(KEYS.density) === "comfortable" ? "comfortable" : "compact";
}

export function readFontZoom(kv: KeyValue): number {
  const raw = kv.get(KEYS.fontZoom);
  if (raw === null || raw.trim() === "") return 1;
  const value = Number(raw);
  return Number.isFinite(value) ? clampZoom(value) : 1;
}

export function readJsonBoolean(kv: KeyValue, key: string): boolean | undefined {
  const v = readJson(kv, key);
  return typeof v === "boolean" ? v : undefined;
}

function startupValue(raw: string | null): StartupPreference | null {
  switch (raw) {
    case "local":
    case "host":
      return "local";
    case "server":
    case "client":
      return "server";
    default:
      return null;
  }
}

/** Reads the startup preference, falling back to the keys older versions wrote. */
export function readStartupPreference(kv: KeyValue): StartupPreference | null {
  for (const key of [KEYS.startupPref, ...LEGACY_STARTUP_KEYS]) {
    const raw = kv.get(key);
    if (raw !== null) return startupValue(raw);
  }
  return null;
}

export function writeStartupPreference(kv: KeyValue, value: StartupPreference | null) {
  if (value) kv.set(KEYS.startupPref, value);
  else kv.remove(KEYS.startupPref);
  for (const key of LEGACY_STARTUP_KEYS) kv.remove(key);
}

export function readEngineSource(kv: KeyValue, desktop: boolean): EngineSource {
  const v = kv.get(KEYS.engineSource);
  if (v === "path" || v === "sidecar" || v === "custom") return v;
  return desktop ? "sidecar" : "path";
}

export function readEngineRuntime(kv: KeyValue): EngineRuntime {
  const v = kv.get(KEYS.engineRuntime);
  return v === "direct" || v === "quillion-orchestrator" ? v : "quillion-orchestrator";
}

function flagText(raw: string | null): boolean | undefined {
  if (raw === null) return undefined;
  const t = raw.trim();
  if (t === "true" || t === "1") return true;
  if (t === "false" || t === "0") return false;
  try {
    const v: unknown = JSON.parse(t);
    return typeof v === "boolean" ? v : undefined;
  } catch {
    return undefined;
  }
}

/** Reads the thinking flag through its legacy locations and writes the result to the current key. */
export function readShowThinking(kv: KeyValue): boolean {
  let value = flagText(kv.get(KEYS.showThinking));
  for (const key of LEGACY_PREFERENCE_OBJECTS) {
    if (value !== undefined) break;
    const obj = readJson(kv, key);
    if (obj && typeof obj === "object" && typeof (obj as { showThinking?: unknown }).showThinking === "boolean") {
      value = (obj as { showThinking: boolean }).showThinking;
    }
  }
  if (value === undefined) value = flagText(kv.get(LEGACY_SHOW_THINKING));
  const result = value ?? false;
  kv.set(KEYS.showThinking, JSON.stringify(result));
  return result;
}

/** The title bar can be hidden only on the desktop away from macOS; elsewhere a stored true is reset. */
export function readHideTitlebar(kv: KeyValue, desktop: boolean, macos: boolean): boolean {
  const stored = readJsonBoolean(kv, KEYS.hideTitlebar) ?? false;
  if (stored && (!desktop || macos)) {
    kv.set(KEYS.hideTitlebar, "false");
    return false;
  }
  return stored;
}
