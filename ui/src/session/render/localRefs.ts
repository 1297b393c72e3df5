// Local file references in messages: recognising them and the paths tried when opening one.
import type { FilePart } from "@opencode-ai/sdk/v2/client";

const WEB_OR_DATA = /^(https?:|data:|blob:)/i;
const OUTBOX = ".opencode/quillion/outbox/";

/** The text without quotes, query, fragment and a trailing ":line" or ":line:column". */
export function stripPathDecorations(text: string): string {
  let value = text
    .trim()
    .replace(/^(["'`])(.*)\1$/s, "$2")
    .trim();
  value = value.replace(/[?#].*$/s, "");
  value = value.replace(/(:\d+){1,2}$/, "");
  return value;
}

/** Inline code that names a local path: a drive letter, "\\", "/" or "~/" at its start. */
export function isLocalPathText(text: string): boolean {
  const value = stripPathDecorations(text);
  if (!value || /\s{2,}|\n/.test(value)) return false;
  return /^[a-zA-Z]:[\\/]/.test(value) || value.startsWith("\\\\") || value.startsWith("/") || value.startsWith("~/");
}

export function isAbsolutePath(path: string): boolean {
  return /^[a-zA-Z]:[\\/]/.test(path) || path.startsWith("\\\\") || path.startsWith("/") || path.startsWith("~/");
}

/** The local path a file part refers to, or null when it is a data, blob or web URL. */
export function filePartLocalPath(part: Pick<FilePart, "url" | "source">): string | null {
  const source = part.source as { type?: string; path?: string } | undefined;
  if ((source?.type === "file" || source?.type === "symbol") && source.path?.trim()) return source.path.trim();
  const url = (part.url ?? "").trim();
  if (!url || WEB_OR_DATA.test(url)) return null;
  if (/^file:\/\//i.test(url)) {
    try {
      return decodeURIComponent(new URL(url).pathname);
    } catch {
      return url.slice(7);
    }
  }
  return url;
}

function joinPath(root: string, rest: string): string {
  return `${root.replace(/[\\/]+$/, "")}/${rest.replace(/^\.\//, "").replace(/^[\\/]+/, "")}`;
}

/** Paths to try, in order: as given when absolute; else under the workspace and its outbox. */
export function localPathCandidates(path: string, workspaceRoot: string | null | undefined): string[] {
  const value = stripPathDecorations(path);
  if (!value) return [];
  if (isAbsolutePath(value)) return [value];
  const root = workspaceRoot?.trim();
  if (!root) return [];
  const relative = value.replace(/^\.\//, "");
  const out = [joinPath(root, relative)];
  const outboxRest = relative.startsWith("quillion/outbox/")
    ? relative.slice("quillion/outbox/".length)
    : relative.startsWith("outbox/")
      ? relative.slice("outbox/".length)
      : !relative.startsWith(".opencode/")
        ? relative
        : null;
  if (outboxRest !== null) {
    const inOutbox = joinPath(root, OUTBOX + outboxRest);
    if (!out.includes(inOutbox)) out.push(inOutbox);
  }
  return out;
}

export interface LocalOpenDeps {
  desktop: boolean;
  open: (path: string) => Promise<void>;
  notify: (message: string) => void;
}

/** Opens the first candidate that opens; tells the person why when none does. */
export async function openLocalReference(path: string, workspaceRoot: string | null | undefined, deps: LocalOpenDeps): Promise<boolean> {
  if (!deps.desktop) {
    deps.notify("只能在桌面端打开本地路径");
    return false;
  }
  const candidates = localPathCandidates(path, workspaceRoot);
  if (candidates.length === 0) {
    deps.notify("此消息的本地文件路径不可用。");
    return false;
  }
  for (const candidate of candidates) {
    try {
      await deps.open(candidate);
      return true;
    } catch {
      // try the next place
    }
  }
  deps.notify("打开文件失败。");
  return false;
}

const IMAGE_EXT = /\.(avif|bmp|gif|heic|heif|ico|jpe?g|png|svg|webp)$/i;

/** A file part shows as an image when its type, data URL or file name says so. */
export function isImageFile(part: Pick<FilePart, "mime" | "url" | "filename">): boolean {
  if ((part.mime ?? "").toLowerCase().startsWith("image/")) return true;
  const url = part.url ?? "";
  if (/^data:image\//i.test(url)) return true;
  const bare = url.startsWith("data:") ? "" : url.replace(/[?#].*$/, "");
  return IMAGE_EXT.test(bare) || IMAGE_EXT.test(part.filename ?? "");
}

/** File name for saving an image: the URL's last path segment, else "{title}.png". */
export function downloadName(url: string, title: string): string {
  if (!/^data:/i.test(url)) {
    const segment =
      url
        .replace(/[?#].*$/, "")
        .split("/")
        .pop() ?? "";
    try {
      const name = decodeURIComponent(segment).trim();
      if (name) return name;
    } catch {
      if (segment.trim()) return segment.trim();
    }
  }
  return `${title || "image"}.png`;
}

export function isDownloadable(url: string): boolean {
  return /^(https?:|data:)/i.test(url.trim());
}
