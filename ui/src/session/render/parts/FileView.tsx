import * as Dialog from "@radix-ui/react-dialog";
import type { FilePart } from "@opencode-ai/sdk/v2/client";
import { useState } from "react";
import { copyText } from "../../../core/clipboard";
import { toast } from "../../../core/toasts";
import { useRenderEnv } from "../env";
import { downloadName, filePartLocalPath, isDownloadable, isImageFile } from "../localRefs";

/** Fetches a web or data URL and saves it under `name`. */
export async function downloadUrl(url: string, name: string, doc: Document = document): Promise<void> {
  let response: Response;
  try {
    response = await fetch(url);
  } catch {
    toast.error("下载失败。");
    return;
  }
  if (!response.ok) {
    toast.error(`下载失败，状态码 ${response.status}。`);
    return;
  }
  const blob = await response.blob();
  const href = URL.createObjectURL(blob);
  const a = doc.createElement("a");
  a.href = href;
  a.download = name;
  a.rel = "noopener";
  doc.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(href), 30_000);
}

function copyReference(value: string) {
  copyText(value).then(
    () => toast.success("已复制"),
    () => toast.error("复制失败。"),
  );
}

function fileTitle(part: FilePart): string {
  const local = filePartLocalPath(part);
  return part.filename?.trim() || (local ? (local.split(/[\\/]/).pop() ?? local) : "") || "文件";
}

/** A file of a message: an image with a preview, or a chip that opens, downloads or copies it. */
export function FileView({ part }: { part: FilePart }) {
  const env = useRenderEnv();
  const [preview, setPreview] = useState(false);
  const title = fileTitle(part);
  const local = filePartLocalPath(part);
  const url = part.url ?? "";
  const image = isImageFile(part) && /^(data:image\/|blob:|https?:)/i.test(url);
  const reference = local ?? url;
  if (image) {
    return (
      <Dialog.Root open={preview} onOpenChange={setPreview}>
        <Dialog.Trigger asChild>
          <button type="button" className="overflow-hidden rounded-md border border-[var(--border)]" aria-label={`预览图片 ${title}`}>
            <img src={url} alt={title} className="max-h-48 max-w-64 object-contain" loading="lazy" referrerPolicy="no-referrer" />
          </button>
        </Dialog.Trigger>
        <Dialog.Portal>
          <Dialog.Overlay className="fixed inset-0 z-50 bg-black/50" />
          <Dialog.Content className="fixed top-1/2 left-1/2 z-50 flex max-h-[90vh] max-w-[90vw] -translate-x-1/2 -translate-y-1/2 flex-col gap-2 rounded-lg bg-[var(--panel)] p-3 shadow-xl">
            <Dialog.Title className="text-sm font-medium">{title}</Dialog.Title>
            <Dialog.Description className="sr-only">图片预览</Dialog.Description>
            <img src={url} alt={title} className="min-h-0 flex-1 object-contain" referrerPolicy="no-referrer" />
            <div className="flex justify-end gap-2">
              {isDownloadable(url) ? (
                <button type="button" className="btn" onClick={() => void downloadUrl(url, downloadName(url, title))}>
                  保存图片
                </button>
              ) : null}
              <Dialog.Close asChild>
                <button type="button" className="btn">
                  关闭
                </button>
              </Dialog.Close>
            </div>
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
    );
  }
  return (
    <span className="inline-flex max-w-full items-center gap-1 rounded-md border border-[var(--border)] px-2 py-0.5 text-xs">
      {local ? (
        <button type="button" className="truncate hover:underline" title={local} onClick={() => env.openLocalPath(local)}>
          {title}
        </button>
      ) : (
        <span className="truncate" title={url}>
          {title}
        </span>
      )}
      {isDownloadable(url) ? (
        <button
          type="button"
          className="text-[var(--muted)] hover:text-[var(--text)]"
          aria-label={`下载 ${title}`}
          onClick={() => void downloadUrl(url, downloadName(url, title))}
        >
          下载
        </button>
      ) : null}
      {reference ? (
        <button
          type="button"
          className="text-[var(--muted)] hover:text-[var(--text)]"
          aria-label={`复制 ${title} 的地址`}
          onClick={() => copyReference(reference)}
        >
          复制
        </button>
      ) : null}
    </span>
  );
}
