// MCP server entries: normalising what configurations hold, the "自定义 MCP" form and its checks, presets.

export type Json = Record<string, unknown>;

export type McpConfig =
  | { type: "local"; command: string[]; environment?: Record<string, string>; enabled?: boolean; timeout?: number }
  | {
      type: "remote";
      url: string;
      headers?: Record<string, string>;
      oauth?: false | Record<string, string>;
      enabled?: boolean;
      timeout?: number;
    };

export interface McpEntry {
  name: string;
  config: McpConfig;
  source: string;
}

const rec = (v: unknown): Json | null => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Json) : null);
const str = (v: unknown): string => (typeof v === "string" ? v : "");

/** A string map with blank keys or values dropped; none when nothing is left. */
function stringMap(v: unknown): Record<string, string> | undefined {
  const r = rec(v);
  if (!r) return undefined;
  const out: Record<string, string> = {};
  for (const [k, value] of Object.entries(r)) if (k.trim() && typeof value === "string" && value.trim()) out[k.trim()] = value;
  return Object.keys(out).length ? out : undefined;
}

/** One configured server in the shape the engine accepts, or null when it cannot run. */
export function normalizeMcpConfig(raw: unknown): McpConfig | null {
  const r = rec(raw);
  if (!r) return null;
  const common: { enabled?: boolean; timeout?: number } = {};
  if (typeof r.enabled === "boolean") common.enabled = r.enabled;
  if (typeof r.timeout === "number" && Number.isFinite(r.timeout) && r.timeout > 0) common.timeout = r.timeout;
  if (r.type === "local") {
    const command = Array.isArray(r.command) ? r.command.filter((c): c is string => typeof c === "string" && c.trim() !== "") : [];
    if (command.length === 0) return null;
    const environment = stringMap(r.environment);
    return { type: "local", command, ...(environment ? { environment } : {}), ...common };
  }
  if (r.type === "remote") {
    const url = str(r.url).trim();
    if (!url) return null;
    const headers = stringMap(r.headers);
    const oauth = r.oauth === false ? false : r.oauth !== undefined ? (stringMap(r.oauth) ?? undefined) : undefined;
    return { type: "remote", url, ...(headers ? { headers } : {}), ...(oauth !== undefined ? { oauth } : {}), ...common };
  }
  return null;
}

/** Entries of a name → configuration map, sorted by name, unusable ones left out. */
export function mcpEntries(map: unknown, source: string): McpEntry[] {
  const r = rec(map) ?? {};
  const out: McpEntry[] = [];
  for (const [name, raw] of Object.entries(r)) {
    const config = normalizeMcpConfig(raw);
    if (name.trim() && config) out.push({ name, config, source });
  }
  return out.sort((a, b) => a.name.localeCompare(b.name));
}

/** The server's list entries ({name, config, source}), normalised the same way. */
export function serverEntries(items: unknown): McpEntry[] {
  if (!Array.isArray(items)) return [];
  const out: McpEntry[] = [];
  for (const item of items) {
    const r = rec(item);
    const config = normalizeMcpConfig(r?.config);
    const name = str(r?.name).trim();
    if (name && config) out.push({ name, config, source: str(r?.source) });
  }
  return out.sort((a, b) => a.name.localeCompare(b.name));
}

// The dialog

export type Row = [string, string];
export type OAuthMode = "auto" | "off" | "config";

export interface McpDraft {
  name: string;
  mode: "remote" | "local";
  url: string;
  headers: Row[];
  oauth: OAuthMode;
  oauthRows: Row[];
  command: string;
  environment: Row[];
  timeout: string;
}

export const EMPTY_DRAFT: McpDraft = {
  name: "",
  mode: "remote",
  url: "",
  headers: [],
  oauth: "auto",
  oauthRows: [],
  command: "",
  environment: [],
  timeout: "",
};

export const OAUTH_FIELDS = ["clientId", "clientSecret", "scope"] as const;

/** A command line split into words; double or single quotes keep spaces inside a word. */
export function splitCommand(line: string): string[] {
  const words: string[] = [];
  const re = /"([^"]*)"|'([^']*)'|(\S+)/g;
  for (let m = re.exec(line); m; m = re.exec(line)) words.push(m[1] ?? m[2] ?? m[3]);
  return words;
}

export function joinCommand(words: string[]): string {
  return words.map((w) => (/\s/.test(w) || w === "" ? `"${w}"` : w)).join(" ");
}

const rows = (map: Record<string, string> | undefined): Row[] => Object.entries(map ?? {});
const mapOf = (list: Row[]): Record<string, string> | undefined => stringMap(Object.fromEntries(list.map(([k, v]) => [k.trim(), v])));

export function draftOfEntry(name: string, config: McpConfig): McpDraft {
  const timeout = config.timeout ? String(config.timeout) : "";
  if (config.type === "local")
    return { ...EMPTY_DRAFT, name, mode: "local", command: joinCommand(config.command), environment: rows(config.environment), timeout };
  const oauth: OAuthMode = config.oauth === false ? "off" : config.oauth ? "config" : "auto";
  return {
    ...EMPTY_DRAFT,
    name,
    mode: "remote",
    url: config.url,
    headers: rows(config.headers),
    oauth,
    oauthRows: config.oauth ? rows(config.oauth) : [],
    timeout,
  };
}

export type DraftResult = { ok: true; name: string; config: McpConfig } | { ok: false; message: string };

/** The draft as a configuration, or the first reason it cannot be saved. */
export function configOfDraft(d: McpDraft, remoteWorkspace: boolean): DraftResult {
  const name = d.name.trim();
  if (!name) return { ok: false, message: "MCP server name is required." };
  if (remoteWorkspace && d.mode === "local") return { ok: false, message: "远程 workspaces 只能配置远程 MCP 服务。" };
  const timeoutText = d.timeout.trim();
  const timeout = timeoutText ? Number(timeoutText) : undefined;
  if (timeout !== undefined && !(Number.isInteger(timeout) && timeout > 0)) return { ok: false, message: "超时需为正整数（毫秒）。" };
  const extra = timeout !== undefined ? { timeout } : {};
  if (d.mode === "local") {
    const command = splitCommand(d.command);
    if (command.length === 0) return { ok: false, message: "本地 MCP 服务需要命令。" };
    const environment = mapOf(d.environment);
    return { ok: true, name, config: { type: "local", command, ...(environment ? { environment } : {}), enabled: true, ...extra } };
  }
  const url = d.url.trim();
  if (!url) return { ok: false, message: "远程 MCP 服务需要 URL。" };
  const headers = mapOf(d.headers);
  let oauth: false | Record<string, string> | undefined;
  if (d.oauth === "off") oauth = false;
  if (d.oauth === "config") {
    oauth = mapOf(d.oauthRows.filter(([k]) => (OAUTH_FIELDS as readonly string[]).includes(k.trim())));
    if (!oauth) return { ok: false, message: "保存前请至少添加一个 OAuth 字段。" };
  }
  return {
    ok: true,
    name,
    config: { type: "remote", url, ...(headers ? { headers } : {}), ...(oauth !== undefined ? { oauth } : {}), enabled: true, ...extra },
  };
}

/**
 * A merge patch that turns `before` into `after`: keys gone from `after` become null, so an edit that drops a
 * header does not leave the old one behind.
 */
export function replacingPatch(before: unknown, after: unknown): unknown {
  const b = rec(before);
  const a = rec(after);
  if (!b || !a) return after;
  const out: Json = {};
  for (const key of Object.keys(b)) if (!(key in a)) out[key] = null;
  for (const [key, value] of Object.entries(a)) out[key] = replacingPatch(b[key], value);
  return out;
}

// Market presets

export interface PresetField {
  key: string;
  label: string;
  required: boolean;
  placeholder: string;
}

export interface Preset {
  id: string;
  name: string;
  description: string;
  config: Json;
  fields: PresetField[];
}

export function presetsOf(items: unknown[]): Preset[] {
  const out: Preset[] = [];
  for (const item of items) {
    const r = rec(item);
    if (!r) continue;
    const id = str(r.id).trim() || str(r.name).trim();
    if (!id) continue;
    const rawFields = Array.isArray(r.fields) ? r.fields : Array.isArray(r.templateFields) ? r.templateFields : [];
    const fields = rawFields.flatMap((f): PresetField[] => {
      const fr = rec(f);
      const key = str(fr?.key).trim() || str(fr?.name).trim();
      if (!key) return [];
      return [{ key, label: str(fr?.label).trim() || key, required: fr?.required === true, placeholder: str(fr?.placeholder) }];
    });
    out.push({ id, name: str(r.name).trim() || id, description: str(r.description), config: rec(r.config) ?? {}, fields });
  }
  return out;
}

function fill(value: unknown, values: Record<string, string>): unknown {
  if (typeof value === "string") return value.replace(/\{\{\s*([\w.-]+)\s*\}\}/g, (_m, key: string) => values[key] ?? "");
  if (Array.isArray(value)) return value.map((v) => fill(v, values));
  const r = rec(value);
  if (r) return Object.fromEntries(Object.entries(r).map(([k, v]) => [k, fill(v, values)]));
  return value;
}

/** A preset's configuration with its template fields filled in, or the reason it cannot be connected. */
export function resolvePreset(
  preset: Preset,
  values: Record<string, string>,
): { ok: true; config: McpConfig } | { ok: false; message: string } {
  for (const field of preset.fields)
    if (field.required && !(values[field.key] ?? "").trim()) return { ok: false, message: `连接此 MCP 前请填写 ${field.label}。` };
  const filled = rec(fill(preset.config, values)) ?? {};
  if (filled.type === "local") {
    const config = normalizeMcpConfig(filled);
    if (!config) return { ok: false, message: "此预设缺少本地 MCP 命令。" };
    return { ok: true, config: { ...config, enabled: true } };
  }
  const config = normalizeMcpConfig({ ...filled, type: "remote" });
  if (!config) return { ok: false, message: "此预设缺少远程 MCP URL。" };
  return { ok: true, config: { ...config, enabled: true } };
}

/** A name the engine accepts for a preset: lower-case letters, digits and hyphens. */
export function presetServerName(preset: Preset): string {
  return (
    preset.id
      .toLowerCase()
      .replace(/[^a-z0-9-]+/g, "-")
      .replace(/^-+|-+$/g, "") || "mcp"
  );
}
