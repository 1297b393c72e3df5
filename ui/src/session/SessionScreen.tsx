import { useQuery } from "@tanstack/react-query";
import type { Part } from "@opencode-ai/sdk/v2/client";
import type { EngineConnection } from "../engine/connection";
import { messagesQuery, sessionsQuery } from "../shell/queries";
import { useEngineConnection } from "../shell/useEngineConnection";
import { Composer } from "./Composer";
import { SessionHeader } from "./SessionHeader";

function EmptyState() {
  return (
    <div className="mx-auto mt-[18vh] max-w-2xl text-center">
      <h2 className="text-2xl font-semibold">下午好，朋友</h2>
      <p className="mt-2 text-sm text-[var(--muted)]">描述你的目标，我帮你完成</p>
    </div>
  );
}

function partText(part: Part): string | null {
  return part.type === "text" ? part.text : null;
}

export function NewSessionScreen() {
  const connection = useEngineConnection();
  return (
    <div className="flex min-h-full flex-col">
      <SessionHeader title="新会话" />
      <div className="flex-1 px-4">
        <EmptyState />
      </div>
      <div className="mx-auto w-full max-w-3xl p-4">
        <Composer canSend={connection !== null} />
      </div>
    </div>
  );
}

export function SessionScreen({ sessionId }: { sessionId: string }) {
  const connection = useEngineConnection();
  if (!connection) {
    return (
      <div className="flex min-h-full flex-col">
        <SessionHeader title="会话" />
        <p className="mx-auto w-full max-w-3xl px-4 py-4 text-sm text-[var(--muted)]">当前工作区尚未连接。</p>
      </div>
    );
  }
  return <ConnectedSession connection={connection} sessionId={sessionId} />;
}

function ConnectedSession({ connection, sessionId }: { connection: EngineConnection; sessionId: string }) {
  const sessions = useQuery(sessionsQuery(connection));
  const messages = useQuery(messagesQuery(connection, sessionId));
  const session = sessions.data?.find((s) => s.id === sessionId);
  const title = messages.isPending ? "正在同步对话" : session?.title || "会话";

  return (
    <div className="flex min-h-full flex-col">
      <SessionHeader title={title} />
      <div className="mx-auto w-full max-w-3xl flex-1 space-y-3 px-4 py-4">
        {messages.isError ? <p className="text-sm text-red-600">{messages.error.message}</p> : null}
        {messages.data?.map((m) => (
          <article key={m.info.id} data-role={m.info.role} className="message">
            <div className="mb-1 text-xs text-[var(--muted)]">{m.info.role === "user" ? "你" : "Lanterna"}</div>
            {m.parts.map((p) => {
              const text = partText(p);
              return text ? (
                <p key={p.id} className="text-sm whitespace-pre-wrap">
                  {text}
                </p>
              ) : null;
            })}
          </article>
        ))}
      </div>
      <div className="mx-auto w-full max-w-3xl p-4">
        <Composer canSend />
      </div>
    </div>
  );
}
