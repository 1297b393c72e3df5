import { useRef, useState } from "react";
import { redactedJson } from "../../native/redact";
import type { PendingPermission, PermissionReply } from "../contracts";
import { useArmed, useFocusOnAppear } from "./arming";

const TEXT = {
  eyebrow: "等待批准",
  paused: "任务已暂停",
  title: "需要授权",
  body: "Lanterna 请求授权以继续执行。",
  loopTitle: "检测到循环重试",
  loopBody: "Lanterna 检测到相同输入的工具调用反复失败，正在确认是否还要继续尝试。",
  loopNote: "拒绝可停止循环；如果你希望代理继续尝试，则可以允许。",
  details: "详情",
  tool: "工具",
  scope: "范围",
  waiting: "稍等片刻后可操作。",
  choose: "请选择授权范围。",
};

const REPLIES: { reply: PermissionReply; label: string }[] = [
  { reply: "reject", label: "拒绝" },
  { reply: "once", label: "允许一次" },
  { reply: "always", label: "本会话内允许" },
];

export function permissionScope(p: Pick<PendingPermission, "permission" | "patterns" | "metadata">): {
  label: string;
  value: string;
} {
  const patterns = (p.patterns ?? []).join(", ");
  if (p.permission === "doom_loop") {
    const tool = typeof p.metadata?.tool === "string" ? p.metadata.tool : "";
    return tool ? { label: TEXT.tool, value: tool } : { label: TEXT.scope, value: patterns };
  }
  return { label: p.permission, value: patterns };
}

export function PermissionCard({
  permission,
  busy,
  onReply,
}: {
  permission: PendingPermission;
  busy: boolean;
  onReply: (requestId: string, reply: PermissionReply) => Promise<void> | void;
}) {
  const armed = useArmed(permission.id);
  const card = useRef<HTMLElement>(null);
  useFocusOnAppear(card, permission.id);
  const [sending, setSending] = useState(false);
  const loop = permission.permission === "doom_loop";
  const scope = permissionScope(permission);
  const metadata = permission.metadata && Object.keys(permission.metadata).length > 0 ? permission.metadata : null;
  const headingId = `permission-${permission.id}`;
  const disabled = !armed || busy || sending;

  const reply = async (value: PermissionReply) => {
    setSending(true);
    try {
      await onReply(permission.id, value);
    } finally {
      setSending(false);
    }
  };

  return (
    <section
      ref={card}
      tabIndex={-1}
      role="region"
      aria-labelledby={headingId}
      className="rounded-xl outline-offset-2 focus-visible:outline-2 focus-visible:outline-[var(--accent)] border-2 border-[var(--accent)]/60 bg-[var(--panel)] p-4 shadow-sm"
    >
      <p className="text-xs text-[var(--muted)]">
        <span className="font-medium text-[var(--accent)]">{TEXT.eyebrow}</span> · {TEXT.paused}
      </p>
      <h2 id={headingId} className="mt-1 text-sm font-semibold">
        {loop ? TEXT.loopTitle : TEXT.title}
      </h2>
      <p className="mt-1 text-sm">{loop ? TEXT.loopBody : TEXT.body}</p>
      {scope.value ? (
        <p className="mt-2 text-sm">
          <span className="text-[var(--muted)]">{scope.label}：</span>
          <code className="break-all">{scope.value}</code>
        </p>
      ) : (
        <p className="mt-2 text-sm text-[var(--muted)]">{scope.label}</p>
      )}
      {loop ? <p className="mt-2 text-xs text-[var(--muted)]">{TEXT.loopNote}</p> : null}
      {metadata ? (
        <details className="mt-2 text-xs">
          <summary className="cursor-pointer text-[var(--muted)]">{TEXT.details}</summary>
          <pre className="mt-1 max-h-48 overflow-auto rounded-md bg-[var(--hover)] p-2">{redactedJson(metadata, 2)}</pre>
        </details>
      ) : null}
      <div className="mt-3 flex flex-wrap items-center gap-2">
        {REPLIES.map((r) => (
          <button
            key={r.reply}
            type="button"
            className={r.reply === "once" ? "btn btn-primary" : "btn"}
            disabled={disabled}
            onClick={() => void reply(r.reply)}
          >
            {r.label}
          </button>
        ))}
        <span className="text-xs text-[var(--muted)]" aria-live="polite">
          {armed ? TEXT.choose : TEXT.waiting}
        </span>
      </div>
    </section>
  );
}
