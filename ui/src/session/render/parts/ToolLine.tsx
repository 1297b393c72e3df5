import type { FilePart, ToolPart } from "@opencode-ai/sdk/v2/client";
import { memo } from "react";
import { toolChunkStatus, toolChunkTitle } from "../layout";
import { isImageFile } from "../localRefs";
import { toolDetail, toolInput, toolMetadata, toolTitle } from "../titles";
import { useRenderEnv } from "../env";
import { Collapsible, type Tone } from "./Collapsible";
import { FileView } from "./FileView";

function json(value: unknown): string {
  try {
    return JSON.stringify(value, null, 2) ?? "";
  } catch {
    return String(value);
  }
}

function Section({ label, children }: { label: string; children: React.ReactNode }) {
  return (
    <section aria-label={label} className="min-w-0">
      <div className="mb-0.5 text-xs text-[var(--muted)]">{label}</div>
      {children}
    </section>
  );
}

function Pre({ text, tone }: { text: string; tone?: "error" }) {
  return (
    <pre
      className={`max-h-72 overflow-auto rounded-md bg-[var(--hover)] px-2 py-1 font-mono text-xs whitespace-pre-wrap ${
        tone === "error" ? "text-red-600 dark:text-red-400" : ""
      }`}
    >
      {text}
    </pre>
  );
}

export interface WebSource {
  url: string;
  title: string;
}

/** Web sources a tool cites in its metadata. */
export function webSources(part: ToolPart): WebSource[] {
  const sources = toolMetadata(part).sources;
  if (!Array.isArray(sources)) return [];
  const out: WebSource[] = [];
  for (const raw of sources) {
    if (!raw || typeof raw !== "object") continue;
    const s = raw as Record<string, unknown>;
    const url = typeof s.url === "string" ? s.url : typeof s.href === "string" ? s.href : "";
    if (!url) continue;
    out.push({ url, title: typeof s.title === "string" && s.title.trim() ? s.title : url });
  }
  return out;
}

/** The session a task tool started, and the label of the button that opens it. */
export function taskSession(part: ToolPart): { sessionId: string; label: string } | null {
  if ((part.tool ?? "").toLowerCase() !== "task") return null;
  const meta = toolMetadata(part);
  const state = part.state as unknown as Record<string, unknown>;
  const pick = (o: Record<string, unknown>) =>
    [o.sessionId, o.sessionID, o.session_id].find((v): v is string => typeof v === "string" && v.trim() !== "");
  const sessionId = pick(meta) ?? pick(state ?? {});
  if (!sessionId) return null;
  const input = toolInput(part);
  const description = typeof input.description === "string" ? input.description.trim() : "";
  const title = toolTitle(part);
  return { sessionId, label: description || (title !== "Task" ? title : "Subagent session") };
}

function toolImages(part: ToolPart): FilePart[] {
  const state = part.state as { attachments?: unknown; metadata?: { images?: unknown } };
  const list = (v: unknown): unknown[] => (Array.isArray(v) ? (v as unknown[]) : []);
  const all = [...list(state.attachments), ...list(state.metadata?.images)];
  return all.filter((a): a is FilePart => !!a && typeof a === "object" && typeof (a as FilePart).url === "string");
}

/** Everything one tool call has to show when opened. */
export function ToolBody({ part }: { part: ToolPart }) {
  const env = useRenderEnv();
  const state = part.state as { status?: string; input?: unknown; output?: unknown; error?: unknown; metadata?: Record<string, unknown> };
  const input = toolInput(part);
  const files = toolImages(part);
  const images = files.filter(isImageFile);
  const attachments = state.status === "completed" ? files.filter((f) => !isImageFile(f)) : [];
  const sources = webSources(part);
  const task = taskSession(part);
  const diagnostics = state.metadata?.diagnostics;
  const hasDiagnostics = diagnostics !== undefined && diagnostics !== null && json(diagnostics) !== "{}" && json(diagnostics) !== "[]";
  return (
    <div className="space-y-2">
      {Object.keys(input).length > 0 ? (
        <Section label="输入">
          <Pre text={json(input)} />
        </Section>
      ) : null}
      {state.status === "completed" && typeof state.output === "string" && state.output.trim() ? (
        <Section label="输出">
          <Pre text={state.output} />
        </Section>
      ) : null}
      {state.status === "error" && state.error ? (
        <Section label="错误">
          <Pre text={typeof state.error === "string" ? state.error : json(state.error)} tone="error" />
        </Section>
      ) : null}
      {hasDiagnostics ? (
        <Section label="诊断信息">
          <Pre text={json(diagnostics)} />
        </Section>
      ) : null}
      {images.length > 0 ? (
        <Section label="图片">
          <div className="flex flex-wrap gap-2">
            {images.map((f, i) => (
              <FileView key={i} part={f} />
            ))}
          </div>
        </Section>
      ) : null}
      {attachments.length > 0 ? (
        <Section label="附件">
          <div className="flex flex-wrap gap-2">
            {attachments.map((f, i) => (
              <FileView key={i} part={f} />
            ))}
          </div>
        </Section>
      ) : null}
      {sources.length > 0 ? (
        <Section label="来源">
          <ul className="space-y-0.5 text-xs">
            {sources.map((s, i) => (
              <li key={i}>
                <a
                  href={s.url}
                  rel="noopener noreferrer"
                  className="text-[var(--accent)] underline"
                  onClick={(e) => {
                    e.preventDefault();
                    env.openLink(s.url);
                  }}
                >
                  {s.title}
                </a>
              </li>
            ))}
          </ul>
        </Section>
      ) : null}
      {task && env.openSession ? (
        <button type="button" className="btn text-xs" onClick={() => env.openSession?.(task.sessionId)}>
          {`打开 ${task.label}`}
        </button>
      ) : null}
    </div>
  );
}

const STATUS_TONE: Record<string, Tone> = { error: "error", running: "running", pending: "pending", done: "done" };

/** A chunk of calls of one tool: one line, open while not finished. */
export const ToolChunk = memo(function ToolChunk({ parts }: { parts: ToolPart[] }) {
  const status = toolChunkStatus(parts);
  const title = toolChunkTitle(parts);
  const detail = parts.length === 1 ? toolDetail(parts[0]) : "";
  const error = status === "error" ? firstErrorLine(parts) : "";
  return (
    <Collapsible title={title} detail={error || detail} tone={STATUS_TONE[status]} active={status === "running" || status === "pending"}>
      {parts.length === 1 ? <ToolBody part={parts[0]} /> : parts.map((p) => <ToolCall key={p.id} part={p} />)}
    </Collapsible>
  );
});

function ToolCall({ part }: { part: ToolPart }) {
  const status = toolChunkStatus([part]);
  return (
    <Collapsible title={toolTitle(part)} detail={toolDetail(part)} tone={STATUS_TONE[status]} active={false}>
      <ToolBody part={part} />
    </Collapsible>
  );
}

function firstErrorLine(parts: ToolPart[]): string {
  for (const p of parts) {
    const state = p.state as { status?: string; error?: unknown };
    if (state.status === "error" && typeof state.error === "string") return state.error.split("\n")[0].slice(0, 120);
  }
  return "";
}
