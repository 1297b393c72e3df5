import { isDesktop } from "../bridge/install";
import { shellService } from "./invoke";

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface DialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

function pathOrNull(value: unknown): string | null {
  if (typeof value === "string" && value.trim()) return value;
  if (Array.isArray(value) && typeof value[0] === "string") return value[0];
  return null;
}

export async function chooseFolder(options: DialogOptions = {}): Promise<string | null> {
  if (!isDesktop()) return null;
  return pathOrNull(
    await shellService("dialog.open_folder", {
      title: options.title,
      defaultPath: options.defaultPath,
      directory: true,
      multiple: false,
    }),
  );
}

export async function chooseFile(options: DialogOptions = {}): Promise<string | null> {
  if (!isDesktop()) return null;
  return pathOrNull(
    await shellService("dialog.open_file", {
      title: options.title,
      defaultPath: options.defaultPath,
      filters: options.filters ?? [],
      multiple: false,
    }),
  );
}

export async function chooseSavePath(options: DialogOptions = {}): Promise<string | null> {
  if (!isDesktop()) return null;
  return pathOrNull(
    await shellService("dialog.save", {
      title: options.title,
      defaultPath: options.defaultPath,
      filters: options.filters ?? [],
    }),
  );
}

export async function openUrl(url: string): Promise<void> {
  if (!isDesktop()) throw new Error("Opening links with the system is only available in the desktop runtime.");
  await shellService("opener.open_url", { url });
}

export async function openPath(path: string): Promise<void> {
  if (!isDesktop()) throw new Error("Opening files is only available in the desktop runtime.");
  await shellService("opener.open_path", { path });
}

/** Shows a path in the file manager; opens it instead when revealing fails. */
export async function revealPath(path: string): Promise<void> {
  const target = path.trim();
  if (!target) throw new Error("Path is required.");
  if (!isDesktop()) throw new Error("Reveal is only available in the desktop runtime.");
  try {
    await shellService("opener.reveal", { path: target });
  } catch {
    await shellService("opener.open_path", { path: target });
  }
}

export async function setWindowZoom(factor: number): Promise<void> {
  await shellService("window.set_zoom", { factor });
}

export async function setWindowDecorations(decorations: boolean): Promise<void> {
  await shellService("window.set_decorations", { decorations });
}

export async function startWindowDrag(): Promise<void> {
  await shellService("window.start_drag");
}

export async function showWindow(): Promise<void> {
  await shellService("window.show");
}

export async function relaunchApp(): Promise<void> {
  await shellService("process.relaunch");
}

export async function exitApp(code = 0): Promise<void> {
  await shellService("process.exit", { code });
}

/** URLs that started the application, or null when none are known. */
export async function currentDeepLinks(): Promise<unknown> {
  return shellService("deeplink.get_current");
}

/** Where the native side runs the account service when it moved it from the built origin; null when not moved. */
export async function movedAccountOrigin(): Promise<unknown> {
  return shellService("config.account_origin");
}

/** The native updater's download events: the started event carries contentLength, each progress event chunkLength. */
export const UPDATER_PROGRESS_EVENT = "lanterna://updater-progress";

export interface UpdateOffer {
  version: string;
  date: string | null;
  notes: string | null;
}

/** null when the feed offers nothing newer than this build. */
export async function updaterCheck(timeoutMs: number): Promise<UpdateOffer | null> {
  return shellService("updater.check", { timeoutMs });
}

export async function updaterDownload(): Promise<void> {
  await shellService("updater.download");
}

/** Installs the downloaded update; the app must restart to run it. */
export async function updaterInstall(): Promise<void> {
  await shellService("updater.install");
}
