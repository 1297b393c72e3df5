import type { Attachment } from "../contracts";

export const ACCEPTED_TYPES = ["image/png", "image/jpeg", "image/gif", "image/webp", "application/pdf"] as const;
export const RESIZE_THRESHOLD_BYTES = 1_500_000;
export const MAX_IMAGE_SIDE = 2048;
export const JPEG_QUALITY = 0.82;
export const ENCODED_LIMIT_BYTES = 8 * 1024 * 1024;
export const INBOX_PREFIX = ".opencode/quillion/inbox/";

export function isAccepted(type: string): boolean {
  return (ACCEPTED_TYPES as readonly string[]).includes(type);
}

/** The size of the file as a data URL, with some room for the request around it. */
export function estimateEncodedSize(type: string, size: number): number {
  return `data:${type};base64,`.length + Math.ceil(size / 3) * 4 + 512;
}

export function exceedsEncodedLimit(file: { type: string; size: number }): boolean {
  return estimateEncodedSize(file.type, file.size) > ENCODED_LIMIT_BYTES;
}

export function oversizeMessage(names: string[]): string {
  return names.length === 1 ? `${names[0]} 编码后超过 8MB 附件限制。` : `${names.length} 个文件编码后超过 8MB 附件限制。`;
}

/** Scales an image so its longer side is at most `maxSide` and encodes it as JPEG; null when it cannot. */
export type JpegEncoder = (file: File, maxSide: number, quality: number) => Promise<Blob | null>;

export function scaledSize(width: number, height: number, maxSide = MAX_IMAGE_SIDE): { width: number; height: number } {
  const longer = Math.max(width, height);
  if (longer <= maxSide) return { width, height };
  const ratio = maxSide / longer;
  return { width: Math.max(1, Math.round(width * ratio)), height: Math.max(1, Math.round(height * ratio)) };
}

export function jpegName(name: string): string {
  const dot = name.lastIndexOf(".");
  return `${dot > 0 ? name.slice(0, dot) : name}.jpg`;
}

/** Large non-GIF images are re-encoded; the result replaces the source only when it is smaller. */
export async function prepareImage(file: File, encode: JpegEncoder): Promise<File> {
  if (!file.type.startsWith("image/") || file.type === "image/gif" || file.size <= RESIZE_THRESHOLD_BYTES) return file;
  let blob: Blob | null;
  try {
    blob = await encode(file, MAX_IMAGE_SIDE, JPEG_QUALITY);
  } catch {
    return file;
  }
  if (!blob || blob.size >= file.size) return file;
  return new File([blob], jpegName(file.name), { type: "image/jpeg", lastModified: file.lastModified });
}

/** The browser's encoder: decode, draw scaled on a canvas, export as JPEG. */
export const canvasJpegEncoder: JpegEncoder = async (file, maxSide, quality) => {
  const bitmap = await createImageBitmap(file);
  const size = scaledSize(bitmap.width, bitmap.height, maxSide);
  const canvas = document.createElement("canvas");
  canvas.width = size.width;
  canvas.height = size.height;
  const context = canvas.getContext("2d");
  if (!context) return null;
  context.drawImage(bitmap, 0, 0, size.width, size.height);
  bitmap.close?.();
  return new Promise((resolve) => canvas.toBlob((b) => resolve(b), "image/jpeg", quality));
};

export function attachmentId(file: File): string {
  return `${file.name}-${file.lastModified}-${file.size}`;
}

export function toAttachment(file: File, previewUrl?: (f: File) => string): Attachment {
  const image = file.type.startsWith("image/");
  return {
    id: attachmentId(file),
    name: file.name,
    mimeType: file.type,
    size: file.size,
    kind: image ? "image" : "file",
    file,
    previewUrl: image && previewUrl ? previewUrl(file) : undefined,
  };
}

export interface Sorted {
  /** Accepted and within the encoded limit. */
  attach: File[];
  /** Accepted but too large once encoded. */
  oversize: File[];
  /** Types the engine cannot take: these go to the shared inbox. */
  other: File[];
}

/** Sorts (already prepared) files into what is attached, what is too large and what goes to the inbox. */
export function sortFiles(files: File[]): Sorted {
  const out: Sorted = { attach: [], oversize: [], other: [] };
  for (const f of files) {
    if (!isAccepted(f.type)) out.other.push(f);
    else if (exceedsEncodedLimit(f)) out.oversize.push(f);
    else out.attach.push(f);
  }
  return out;
}

/** The stored path as a link target below the inbox folder. */
export function inboxTarget(storedPath: string): string {
  let path = storedPath.replace(/\\/g, "/").replace(/^(\.\/|\/)+/, "");
  if (!path.startsWith(INBOX_PREFIX)) path = INBOX_PREFIX + path;
  return path;
}

export function escapeLinkText(name: string): string {
  return name.replace(/[\\[\]]/g, (c) => `\\${c}`);
}

/** A link target as markdown reads it whole: one with blanks, brackets or parentheses goes between angle brackets. */
export function escapeLinkTarget(target: string): string {
  if (!/[\s()<>]/.test(target)) return target;
  return `<${target.replace(/[<>\r\n]/g, (c) => encodeURIComponent(c))}>`;
}

export function markdownLink(name: string, target: string): string {
  return `[${escapeLinkText(name)}](${escapeLinkTarget(target)})`;
}

/** The name a stored path ends in: the file the inbox actually wrote ("notes (1).txt" next to an older "notes.txt"). */
export function storedName(storedPath: string, fallback: string): string {
  const name = storedPath.replace(/\\/g, "/").split("/").filter(Boolean).at(-1);
  return name || fallback;
}

/** The message as sent: its text, then each linked file on a line of its own. */
export function withFileLinks(text: string, links: string[]): string {
  return [text, ...links].filter((piece) => piece.length > 0).join("\n");
}

const LOCAL_ROOTS = "Users|home|var|etc|opt|tmp|private|Volumes|Applications|mnt|media|srv";
const LOCAL_PATH = new RegExp(`^\\s*file://|^\\s*[A-Za-z]:[\\\\/]|^\\s*\\\\\\\\[^\\\\]+\\\\|(^|\\s)/(${LOCAL_ROOTS})/`);

/** Text that names a file on this computer, which a remote engine cannot read. */
export function looksLikeLocalPath(text: string): boolean {
  return LOCAL_PATH.test(text);
}

export const ATTACH_TEXT = {
  needsWorkspace: "粘贴文件前请先连接工作区。",
  remotePath: "当前工作线程在远端运行。请将本地文件上传到共享收件箱，而不是直接粘贴本地路径。",
  uploadAction: "上传到共享收件箱",
  localLinks: "已为不支持的文件插入链接。",
  uploadFailed: "无法上传到共享收件箱，已改为插入本地文件链接。",
  unsupported: "不支持的附件类型。",
  uploading: (files: string) => `正在将 ${files} 上传到共享收件箱…`,
  uploaded: (names: string) => `已上传到共享收件箱：${names}`,
};
