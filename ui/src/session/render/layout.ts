// The message layout model: which parts show, how they group into blocks, step groups and chunks,
// and which rows the transcript is made of. Pure; components render what this returns.
import type { Part, ReasoningPart, TextPart, ToolPart } from "@opencode-ai/sdk/v2/client";
import type { MessageWithParts } from "../contracts";
import { isQuestionTool, isWebSearchTool, spacedToolName, toolCategory, toolTitle } from "./titles";

export type PartRole =
  "agent" | "system" | "file" | "commit" | "reasoning" | "checkpoint" | "task" | "text" | "tool" | "hidden" | "unknown";

export function partRole(part: Part): PartRole {
  switch (part.type) {
    case "agent":
      return "agent";
    case "compaction":
    case "retry":
      return "system";
    case "file":
      return "file";
    case "patch":
      return "commit";
    case "reasoning":
      return "reasoning";
    case "snapshot":
      return "checkpoint";
    case "subtask":
      return "task";
    case "text":
      return "text";
    case "tool":
      return "tool";
    case "step-start":
    case "step-finish":
      return "hidden";
    default:
      return "unknown";
  }
}

export function isDropped(part: Part): boolean {
  const flags = part as { synthetic?: boolean; ignored?: boolean };
  return flags.synthetic === true || flags.ignored === true;
}

/** The latest assistant message without a completion time, or null. */
export function streamingMessageId(messages: MessageWithParts[]): string | null {
  for (let i = messages.length - 1; i >= 0; i--) {
    const info = messages[i].info;
    if (info.role !== "assistant") continue;
    return info.time?.completed ? null : info.id;
  }
  return null;
}

function toolStatus(part: ToolPart): string {
  return (part.state?.status ?? "").toLowerCase();
}

/** Tool parts of the streaming message that have not finished: they show at the foot of the list. */
export function isFooterTool(part: Part): part is ToolPart {
  if (part.type !== "tool") return false;
  const status = toolStatus(part);
  return status === "" || status === "pending" || status === "running";
}

export interface LayoutOptions {
  /** Reasoning parts show (the session screen always shows them). */
  showReasoning: boolean;
  /** A question card is shown: question tools of the streaming message are hidden. */
  questionCardShown: boolean;
  /**
   * The engine reports no run for the session: an unfinished last answer is one whose run died with
   * the engine, not one still streaming.
   */
  settled?: boolean;
}

export const defaultLayoutOptions: LayoutOptions = { showReasoning: true, questionCardShown: false };

/** The parts of a message that the transcript shows, in order. */
export function shownParts(message: MessageWithParts, streaming: boolean, opts: LayoutOptions): Part[] {
  return message.parts.filter((part) => {
    if (isDropped(part)) return false;
    const role = partRole(part);
    if (role === "hidden") return false;
    if (role === "reasoning" && !opts.showReasoning) return false;
    if (streaming && isFooterTool(part)) return false;
    if (streaming && opts.questionCardShown && isQuestionTool(part)) return false;
    return true;
  });
}

export type Chunk =
  | { kind: "reasoning"; key: string; parts: ReasoningPart[] }
  | { kind: "questions"; key: string; parts: ToolPart[] }
  | { kind: "tools"; key: string; parts: ToolPart[] };

export type Block =
  | { kind: "text"; key: string; parts: TextPart[]; text: string }
  | { kind: "steps"; key: string; parts: (ReasoningPart | ToolPart)[] }
  | { kind: "single"; key: string; part: Part };

/** Joins consecutive text parts, gathers reasoning and tools into step groups; the rest stands alone. */
export function messageBlocks(parts: Part[]): Block[] {
  const blocks: Block[] = [];
  for (const part of parts) {
    const last = blocks[blocks.length - 1];
    if (part.type === "text") {
      if (last?.kind === "text") {
        last.parts.push(part);
        last.text = joinText(last.parts);
      } else blocks.push({ kind: "text", key: part.id, parts: [part], text: part.text ?? "" });
    } else if (part.type === "reasoning" || part.type === "tool") {
      if (last?.kind === "steps") last.parts.push(part);
      else blocks.push({ kind: "steps", key: part.id, parts: [part] });
    } else blocks.push({ kind: "single", key: part.id, part });
  }
  return blocks;
}

export function joinText(parts: TextPart[]): string {
  return parts
    .map((p) => p.text ?? "")
    .filter((t) => t.trim() !== "")
    .join("\n\n");
}

/** Consecutive reasoning parts form one chunk; consecutive calls of the same tool form one chunk. */
export function stepChunks(parts: (ReasoningPart | ToolPart)[]): Chunk[] {
  const chunks: Chunk[] = [];
  for (const part of parts) {
    const last = chunks[chunks.length - 1];
    if (part.type === "reasoning") {
      if (last?.kind === "reasoning") last.parts.push(part);
      else chunks.push({ kind: "reasoning", key: part.id, parts: [part] });
      continue;
    }
    const sameTool = last && last.kind !== "reasoning" && last.parts[0].tool === part.tool;
    if (sameTool) last.parts.push(part);
    else chunks.push({ kind: isQuestionTool(part) ? "questions" : "tools", key: part.id, parts: [part] });
  }
  return chunks;
}

export type ChunkStatus = "error" | "running" | "pending" | "done";

export function chunkStatus(statuses: string[]): ChunkStatus {
  const s = statuses.map((v) => v.toLowerCase());
  if (s.some((v) => v === "error" || v === "failed" || v === "failure")) return "error";
  if (s.some((v) => v === "running" || v === "working" || v === "in_progress" || v === "in-progress")) return "running";
  if (s.some((v) => v === "pending" || v === "queued")) return "pending";
  if (s.length > 0 && s.every((v) => v === "completed" || v === "done" || v === "success" || v === "ok")) return "done";
  return "pending";
}

export function toolChunkStatus(parts: ToolPart[]): ChunkStatus {
  return chunkStatus(parts.map(toolStatus));
}

export function toolChunkTitle(parts: ToolPart[]): string {
  const n = parts.length;
  const last = parts[n - 1];
  if (n === 1) return toolTitle(last);
  switch (toolCategory(last.tool ?? "")) {
    case "read":
      return `Reviewed ${n} files`;
    case "search": {
      if (parts.every((p) => isWebSearchTool(p.tool ?? ""))) return `已搜索网页 ${n} 次`;
      const name = (last.tool ?? "").toLowerCase();
      if (name === "grep" || name === "search" || name === "find") return `Searched ${n} times`;
      return `${spacedToolName(last.tool ?? "")} ${n} 次`;
    }
    case "glob":
      return `Scanned ${n} locations`;
    case "terminal":
      return `Ran ${n} commands`;
    case "edit":
    case "write":
      return `Updated ${n} files`;
    case "task":
      return `Delegated ${n} tasks`;
    case "skill":
      return `Loaded ${n} skills`;
    default:
      return `${toolTitle(last)} (${n})`;
  }
}

/** A reasoning part is finished once it has an end time or its message completed. */
export function reasoningFinished(part: ReasoningPart, messageCompleted: boolean): boolean {
  return messageCompleted || typeof part.time?.end === "number";
}

/** One row of the transcript. */
export type Row =
  | { kind: "message"; key: string; message: MessageWithParts; parts: Part[]; streaming: boolean }
  | { kind: "cluster"; key: string; messages: MessageWithParts[]; parts: Part[]; streaming: boolean }
  | { kind: "footer"; key: string; tools: ToolPart[]; status: string | null };

function isStepOnly(parts: Part[]): boolean {
  return parts.length > 0 && parts.every((p) => p.type === "reasoning" || p.type === "tool");
}

export interface ListLayout {
  rows: Row[];
  streamingId: string | null;
  footerTools: ToolPart[];
  status: string | null;
}

/** Builds the transcript's rows: messages, clusters of step-only messages, and the footer. */
export function buildListLayout(messages: MessageWithParts[], running: boolean, opts: LayoutOptions): ListLayout {
  const streamingId = opts.settled ? null : streamingMessageId(messages);
  const rows: Row[] = [];
  let footerTools: ToolPart[] = [];
  let streamingMessage: MessageWithParts | null = null;
  for (const message of messages) {
    const streaming = message.info.id === streamingId;
    if (streaming) {
      streamingMessage = message;
      footerTools = message.parts.filter((p): p is ToolPart => !isDropped(p) && isFooterTool(p));
    }
    const parts = shownParts(message, streaming, opts);
    if (parts.length === 0) continue;
    const last = rows[rows.length - 1];
    if (isStepOnly(parts) && last && last.kind !== "footer") {
      const lastParts = last.parts;
      const lastRole = last.kind === "message" ? last.message.info.role : last.messages[0].info.role;
      if (isStepOnly(lastParts) && lastRole === message.info.role) {
        const messagesOf = last.kind === "message" ? [last.message] : last.messages;
        rows[rows.length - 1] = {
          kind: "cluster",
          key: last.key,
          messages: [...messagesOf, message],
          parts: [...lastParts, ...parts],
          streaming: last.streaming || streaming,
        };
        continue;
      }
    }
    rows.push({ kind: "message", key: message.info.id, message, parts, streaming });
  }
  const status = running || streamingId ? runStatus(streamingMessage, footerTools, opts) : null;
  if (footerTools.length > 0 || status) rows.push({ kind: "footer", key: "footer", tools: footerTools, status });
  return { rows, streamingId, footerTools, status };
}

/** The run status line: what the run is doing now, or null when the streamed text speaks for itself. */
export function runStatus(streaming: MessageWithParts | null, footerTools: ToolPart[], opts: LayoutOptions): string | null {
  if (footerTools.length > 0) return toolTitle(footerTools[footerTools.length - 1]) || "执行中";
  if (!streaming) return "发送中";
  const parts = streaming.parts.filter((p) => !isDropped(p));
  const last = parts[parts.length - 1];
  if (!last) return "回复中";
  switch (last.type) {
    case "reasoning":
      return opts.showReasoning ? null : "思考中";
    case "text":
      return (last.text ?? "").trim() ? null : "回复中";
    case "tool":
      return toolTitle(last);
    case "retry":
      return last.attempt > 0 ? `第 ${last.attempt} 次重试` : "重试中";
    default:
      return "回复中";
  }
}
