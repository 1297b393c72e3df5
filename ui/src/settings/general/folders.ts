// Authorized folders live in the engine configuration as `permission.external_directory` entries "<folder>/*": "allow".

export type Json = Record<string, unknown>;

export interface FolderEntries {
  /** Folders the entries allow, in their order, without duplicates. */
  folders: string[];
  /** Every other entry, kept exactly as it was. */
  kept: Json;
}

const isObject = (v: unknown): v is Json => typeof v === "object" && v !== null && !Array.isArray(v);

/** A folder as compared and shown: slashes only, no extended-length prefix, no trailing slash (the root stays "/"). */
export function normalizeFolder(raw: string): string {
  let path = raw.trim().replace(/\\/g, "/");
  if (path.startsWith("//?/UNC/")) path = "//" + path.slice("//?/UNC/".length);
  else if (path.startsWith("//?/")) path = path.slice("//?/".length);
  const trimmed = path.replace(/\/+$/, "");
  return trimmed === "" && path.startsWith("/") ? "/" : trimmed;
}

/** Reads the folders out of an `external_directory` value; anything that is not an allowed folder is kept aside. */
export function readFolderEntries(externalDirectory: unknown): FolderEntries {
  const folders: string[] = [];
  const kept: Json = {};
  // One action for every outside folder: kept as the catch-all pattern, so folders can be listed beside it.
  if (typeof externalDirectory === "string") return { folders, kept: { "*": externalDirectory } };
  if (!isObject(externalDirectory)) return { folders, kept };
  for (const [key, value] of Object.entries(externalDirectory)) {
    const folder = value === "allow" ? folderOfKey(key) : null;
    if (folder === null) kept[key] = value;
    else if (!folders.includes(folder)) folders.push(folder);
  }
  return { folders, kept };
}

function folderOfKey(key: string): string | null {
  if (key === "/*") return "/";
  if (!key.endsWith("/*")) return null;
  const folder = normalizeFolder(key.slice(0, -2));
  return folder === "" ? null : folder;
}

/** The entry key that allows a folder and everything under it. */
export function folderKey(folder: string): string {
  return folder === "/" ? "/*" : `${folder}/*`;
}

/** The external_directory of a configuration, wherever it is missing. */
export function externalDirectoryOf(opencode: unknown): unknown {
  if (!isObject(opencode) || !isObject(opencode.permission)) return undefined;
  return opencode.permission.external_directory;
}

export interface FolderRow {
  path: string;
  root: boolean;
}

/** The shown list: the workspace root first (when there is one), then the authorized folders. */
export function folderRows(root: string | null, folders: string[]): FolderRow[] {
  const rootPath = root ? normalizeFolder(root) : null;
  const rows: FolderRow[] = rootPath ? [{ path: rootPath, root: true }] : [];
  for (const path of folders) if (path !== rootPath) rows.push({ path, root: false });
  return rows;
}

export type AddResult = { ok: true; folders: string[] } | { ok: false; message: string };

export const ROOT_ALREADY = "Workspace 根目录已可用。";
export const ALREADY_AUTHORIZED = "该文件夹已授权。";
export const FOLDER_REQUIRED = "请输入文件夹路径。";

export function addFolder(root: string | null, folders: string[], input: string): AddResult {
  const folder = normalizeFolder(input);
  if (!folder) return { ok: false, message: FOLDER_REQUIRED };
  if (root && normalizeFolder(root) === folder) return { ok: false, message: ROOT_ALREADY };
  if (folders.includes(folder)) return { ok: false, message: ALREADY_AUTHORIZED };
  return { ok: true, folders: [...folders, folder] };
}

/**
 * The configuration patch that makes `external_directory` hold exactly these folders plus the kept entries.
 * The server merges patches, so a folder that was allowed before and is not any more is sent as null.
 */
export function folderPatch(before: unknown, folders: string[], kept: Json): Json {
  const next: Json = {};
  for (const folder of folders) next[folderKey(folder)] = "allow";
  for (const [key, value] of Object.entries(kept)) if (!(key in next)) next[key] = value;
  const removed: Json = {};
  if (isObject(before)) for (const key of Object.keys(before)) if (!(key in next)) removed[key] = null;
  return { opencode: { permission: { external_directory: { ...removed, ...next } } } };
}

export function updatedMessage(keptCount: number): string {
  const base = "授权文件夹已更新。";
  if (keptCount <= 0) return base;
  return `${base} Preserved ${keptCount} non-folder permission ${keptCount === 1 ? "entry" : "entries"}.`;
}

export const NO_WRITABLE_SCOPE = "当前工作区未连接可写的 Lanterna 服务，无法更新授权文件夹。";
