import type { Part, ReasoningPart, ToolPart } from "@opencode-ai/sdk/v2/client";
import { memo } from "react";
import { reasoningFinished, stepChunks, toolChunkStatus, type Chunk } from "../layout";
import { partTitle, questionSummary, reasoningTitle, systemEvent } from "../titles";
import { Markdown } from "../markdown/Markdown";
import { useSmoothText } from "../useSmoothText";
import { Collapsible } from "./Collapsible";
import { FileView } from "./FileView";
import { ToolChunk } from "./ToolLine";

function ReasoningChunk({
  parts,
  completed,
  streaming,
  query,
}: {
  parts: ReasoningPart[];
  completed: boolean;
  streaming: boolean;
  query: string;
}) {
  const text = parts
    .map((p) => p.text ?? "")
    .filter((t) => t.trim())
    .join("\n\n");
  const finished = parts.every((p) => reasoningFinished(p, completed));
  const shown = useSmoothText(`${parts[0].messageID}:reasoning:${parts[0].id}`, text, streaming && !finished);
  const { title, detail } = reasoningTitle(shown);
  return (
    <Collapsible title={title} tone={finished ? "neutral" : "running"} active={!finished} label={`思考：${title}`}>
      {detail ? <Markdown text={detail} streaming={!finished} query={query} className="text-[var(--muted)]" /> : null}
    </Collapsible>
  );
}

export function QuestionSummaryView({ part }: { part: ToolPart }) {
  const summary = questionSummary(part);
  return (
    <div className="rounded-md border border-[var(--border)] px-3 py-2 text-sm">
      <div className="mb-1 text-xs text-[var(--muted)]">{summary.state}</div>
      {summary.empty ? <p>{summary.empty}</p> : null}
      {summary.items.map((item, i) => (
        <div key={i} className="mb-1 last:mb-0">
          <div className="font-medium">{item.header}</div>
          {item.text ? <div>{item.text}</div> : null}
          {item.answer !== null ? <div className="text-[var(--muted)]">{item.answer}</div> : null}
        </div>
      ))}
    </div>
  );
}

function ChunkView({ chunk, completed, streaming, query }: { chunk: Chunk; completed: boolean; streaming: boolean; query: string }) {
  if (chunk.kind === "reasoning") return <ReasoningChunk parts={chunk.parts} completed={completed} streaming={streaming} query={query} />;
  if (chunk.kind === "questions")
    return (
      <div className="space-y-2">
        {chunk.parts.map((p) => (
          <QuestionSummaryView key={p.id} part={p} />
        ))}
      </div>
    );
  return <ToolChunk parts={chunk.parts} />;
}

/** Reasoning and tool calls between two pieces of text: one group, open while it is not finished. */
export const StepGroup = memo(function StepGroup({
  parts,
  completed,
  streaming,
  query,
}: {
  parts: (ReasoningPart | ToolPart)[];
  completed: boolean;
  streaming: boolean;
  query: string;
}) {
  const chunks = stepChunks(parts);
  const toolParts = parts.filter((p): p is ToolPart => p.type === "tool");
  const status = toolParts.length ? toolChunkStatus(toolParts) : "done";
  const thinking = parts.some((p) => p.type === "reasoning" && !reasoningFinished(p, completed));
  const finished = !thinking && status !== "running" && status !== "pending" && (completed || !streaming);
  if (chunks.length === 1) return <ChunkView chunk={chunks[0]} completed={completed} streaming={streaming} query={query} />;
  const calls = toolParts.length;
  const title = calls > 0 ? `探索 · ${calls} 个步骤` : "思考";
  return (
    <Collapsible title={title} tone={status === "error" ? "error" : finished ? "neutral" : "running"} active={!finished || !!query}>
      {chunks.map((chunk) => (
        <ChunkView key={chunk.key} chunk={chunk} completed={completed} streaming={streaming} query={query} />
      ))}
    </Collapsible>
  );
});

function SystemEventView({ part }: { part: Part }) {
  const { label, body } = systemEvent(part);
  return (
    <div className="flex items-center gap-2 text-xs text-[var(--muted)]" role="note" aria-label={label}>
      <span className="rounded bg-[var(--hover)] px-1.5 py-0.5">{label}</span>
      <span className="min-w-0 truncate">{body}</span>
    </div>
  );
}

/** Parts that stand alone: files, agents, commits, tasks and system events. */
export function SinglePart({ part }: { part: Part }) {
  switch (part.type) {
    case "file":
      return <FileView part={part} />;
    case "agent":
      return <span className="inline-block rounded-md bg-[var(--hover)] px-2 py-0.5 text-xs">@{part.name}</span>;
    case "patch":
    case "subtask": {
      const { title, detail } = partTitle(part);
      return (
        <div className="flex min-w-0 items-center gap-2 text-[13px]">
          {part.type === "subtask" ? (
            <span className="rounded bg-[var(--hover)] px-1.5 py-0.5 text-xs text-[var(--muted)]">子任务</span>
          ) : null}
          <span className="font-medium">{title}</span>
          {detail ? <span className="min-w-0 truncate text-[var(--muted)]">{detail}</span> : null}
        </div>
      );
    }
    default:
      return <SystemEventView part={part} />;
  }
}
