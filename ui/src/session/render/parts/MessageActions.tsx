import { useEffect, useRef, useState } from "react";
import type { MessageWithParts } from "../../contracts";
import { copyText } from "../../../core/clipboard";
import { toast } from "../../../core/toasts";
import { copyableText } from "../actions";

export interface ActionHandlers {
  resend?: (message: MessageWithParts) => void;
  regenerate?: (message: MessageWithParts) => void;
  edit?: (message: MessageWithParts) => void;
}

export const COPIED_MS = 1400;

export function MessageActions({
  message,
  command,
  running,
  handlers,
}: {
  message: MessageWithParts;
  command: string | null;
  running: boolean;
  handlers: ActionHandlers;
}) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  const copy = () => {
    copyText(copyableText(message, command)).then(
      () => {
        setCopied(true);
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), COPIED_MS);
      },
      () => toast.error("复制失败。"),
    );
  };
  const user = message.info.role === "user";
  const btn =
    "rounded-md px-1.5 py-0.5 text-xs text-[var(--muted)] hover:bg-[var(--hover)] hover:text-[var(--text)] disabled:opacity-40 disabled:hover:bg-transparent";
  return (
    <div className={`flex gap-1 opacity-70 group-hover:opacity-100 focus-within:opacity-100 ${user ? "justify-end" : ""}`}>
      <button type="button" className={btn} onClick={copy} aria-label={copied ? "已复制" : "复制消息"}>
        {copied ? "已复制" : "复制"}
      </button>
      {user && handlers.edit ? (
        <button type="button" className={btn} disabled={running} onClick={() => handlers.edit?.(message)} aria-label="编辑消息">
          编辑
        </button>
      ) : null}
      {user && handlers.resend ? (
        <button type="button" className={btn} disabled={running} onClick={() => handlers.resend?.(message)} aria-label="重新发送消息">
          重新发送
        </button>
      ) : null}
      {!user && handlers.regenerate ? (
        <button type="button" className={btn} disabled={running} onClick={() => handlers.regenerate?.(message)} aria-label="重新生成回复">
          重新生成
        </button>
      ) : null}
    </div>
  );
}
