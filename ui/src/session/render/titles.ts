// Titles, details and categories of message parts: the one-line summaries the transcript shows.
import type { Part, ToolPart } from "@opencode-ai/sdk/v2/client";

export type ToolCategory = "skill" | "read" | "write" | "edit" | "search" | "terminal" | "glob" | "task" | "tool";

/** Cuts text longer than `limit` to limit - 3 characters followed by "...". */
export function shorten(text: string, limit: number): string {
  const value = text.trim();
  return value.length > limit ? `${value.slice(0, Math.max(0, limit - 3))}...` : value;
}

export function toolCategory(tool: string): ToolCategory {
  const name = tool.toLowerCase();
  const has = (...words: string[]) => words.some((w) => name.includes(w));
  if (name === "skill") return "skill";
  if (has("read", "cat", "fetch")) return "read";
  if (name === "apply_patch") return "write";
  if (has("edit", "replace", "update")) return "edit";
  if (has("write", "create", "patch")) return "write";
  if (has("grep", "search", "find")) return "search";
  if (has("bash", "shell", "exec", "command", "run")) return "terminal";
  if (has("glob", "list", "ls")) return "glob";
  if (has("task", "agent", "todo")) return "task";
  return "tool";
}

export function isWebSearchTool(tool: string): boolean {
  const name = tool.toLowerCase();
  return ["web_search", "web search", "search_query", "search query", "exa"].some((w) => name.includes(w));
}

/** The tool name as words: underscores and dashes become spaces. */
export function spacedToolName(tool: string): string {
  return tool.replace(/[_-]+/g, " ").trim();
}

function str(value: unknown): string {
  return typeof value === "string" ? value.trim() : "";
}

function record(value: unknown): Record<string, unknown> {
  return value && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

export function toolInput(part: ToolPart): Record<string, unknown> {
  return record(part.state?.input);
}

export function toolMetadata(part: ToolPart): Record<string, unknown> {
  const state = part.state as { metadata?: unknown } | undefined;
  return record(state?.metadata);
}

function titleCase(text: string): string {
  return text
    .split(/[\s_-]+/)
    .filter(Boolean)
    .map((w) => w[0].toUpperCase() + w.slice(1))
    .join(" ");
}

function looksLikePath(value: string): boolean {
  return value.includes("/") || value.includes("\\");
}

/** The file a tool works on, reduced to its last path component when it looks like a path. */
export function toolFileName(input: Record<string, unknown>): string {
  const file = str(input.filePath) || str(input.path) || str(input.file);
  if (!file || !looksLikePath(file)) return file;
  const parts = file.split(/[\\/]+/).filter(Boolean);
  return parts[parts.length - 1] ?? file;
}

export function toolTitle(part: ToolPart): string {
  const tool = part.tool ?? "";
  const name = tool.toLowerCase();
  const input = toolInput(part);
  const file = toolFileName(input);
  switch (name) {
    case "read":
      return file ? `Reviewed ${file}` : "Reviewed file";
    case "edit":
      return file ? `Updated ${file}` : "Updated file";
    case "write":
      return file ? `Write ${file}` : "Write file";
    case "apply_patch":
      return "Apply patch";
    case "list":
    case "list_files": {
      const path = str(input.path);
      return path ? `Reviewed ${path}` : "Reviewed files";
    }
    case "grep":
    case "glob":
    case "search": {
      const pattern = str(input.pattern) || str(input.query);
      return pattern ? `Searched ${shorten(pattern, 44)}` : "Searched code";
    }
    case "bash": {
      const description = str(input.description);
      if (description) return shorten(description, 56);
      const command = str(input.command);
      return command ? shorten(`Run ${command}`, 56) : "Run command";
    }
    case "task": {
      const type = str(input.subagent_type) || str(input.subagentType);
      return type ? `${titleCase(type)} task` : "Task";
    }
    case "todowrite":
      return "Update todo list";
    case "todoread":
      return "Read todo list";
    case "webfetch": {
      const url = str(input.url);
      return url ? `Checked ${shorten(url, 44)}` : "Checked web page";
    }
    case "skill": {
      const skill = str(input.name) || str(input.skill);
      return skill ? `Load skill ${skill}` : "Load skill";
    }
  }
  const stateTitle = str((part.state as { title?: unknown } | undefined)?.title);
  if (stateTitle) return shorten(stateTitle, 56);
  return spacedToolName(tool) || "Tool";
}

const MARKUP_LINE = /^<\/?(file|path|type|content)\b/i;
const NUMBERED_LINE = /^(\d{5}\||\d+:)/;

/** The first output line worth showing: no file/path/type/content markup, no line-numbered source. */
export function firstMeaningfulLine(output: string): string {
  for (const raw of output.split(/\r?\n/)) {
    const line = raw.trim();
    if (!line || MARKUP_LINE.test(line) || NUMBERED_LINE.test(line)) continue;
    return line;
  }
  return "";
}

function fileList(value: unknown): string {
  if (!Array.isArray(value)) return "";
  const files = value.map((v) => (typeof v === "string" ? v.trim() : str(record(v).path))).filter(Boolean);
  if (files.length === 0) return "";
  return files.length === 1 ? files[0] : `${files[0]} +${files.length - 1} more`;
}

function rawToolDetail(part: ToolPart): string {
  const name = (part.tool ?? "").toLowerCase();
  const input = toolInput(part);
  const meta = toolMetadata(part);
  if (name === "read") {
    const bits: string[] = [];
    if (input.offset !== undefined && input.offset !== null) bits.push(`offset ${JSON.stringify(input.offset)}`);
    if (input.limit !== undefined && input.limit !== null) bits.push(`limit ${JSON.stringify(input.limit)}`);
    if (bits.length) return bits.join(" · ");
  }
  if (name === "bash") return shorten(str(input.command), 80);
  if (toolCategory(name) === "search" || name === "glob") {
    const path = str(input.path);
    if (path) return `in ${path}`;
  }
  if (name === "task") {
    const description = str(input.description);
    if (description) return shorten(description, 80);
    const type = str(input.subagent_type) || str(input.subagentType);
    return type ? `${titleCase(type)} agent` : "";
  }
  if (name === "webfetch") return shorten(str(input.url), 80);
  const path = str(input.filePath) || str(input.path) || str(input.file) || str(input.filename);
  if (path) return path;
  const files = fileList(input.files) || fileList(input.paths);
  if (files) return files;
  const command = str(input.command);
  if (command) return shorten(command, 80);
  const pattern = str(input.pattern) || str(input.query);
  if (pattern) return `"${shorten(pattern, 60)}"`;
  for (const key of ["subtitle", "detail", "summary"]) {
    const value = str(input[key]) || str(meta[key]);
    if (value) return shorten(value, 80);
  }
  const state = part.state as { status?: string; output?: unknown; error?: unknown } | undefined;
  const output = state?.status === "error" ? str(state.error) : str(state?.output);
  return shorten(firstMeaningfulLine(output), 80);
}

export function toolDetail(part: ToolPart): string {
  const detail = rawToolDetail(part);
  return detail && detail !== toolTitle(part) ? detail : "";
}

/** Emphasis and code marks and redaction markers removed. */
function plainReasoning(text: string): string {
  return text
    .replace(/\[REDACTED\]/g, "")
    .replace(/(\*\*|__|\*|`)/g, "")
    .trim();
}

export function reasoningTitle(text: string): { title: string; detail: string } {
  const plain = plainReasoning(text);
  if (!plain) return { title: "Thinking", detail: "" };
  const newline = plain.indexOf("\n");
  const firstLine = newline < 0 ? plain : plain.slice(0, newline);
  let cut = firstLine.length;
  const sentence = /[.!?。！？](\s|$)/.exec(plain);
  if (sentence) {
    const end = sentence.index + 1;
    if (end >= 18 && end <= 120 && end < cut) cut = end;
  }
  let title = plain.slice(0, cut).trim();
  const detail = plain.slice(cut).trim();
  title = title.replace(/^thinking\b[\s:：.-]*/i, "").trim();
  if (!title) return { title: detail ? "Thinking" : "Thinking", detail };
  return { title: shorten(title, 96), detail };
}

export function stepFinishTitle(reason: string, cost?: number): string {
  const base = `Step finished: ${reason}`;
  return typeof cost === "number" && cost > 0 ? `${base} · $${cost.toFixed(4)}` : base;
}

export interface TitledPart {
  title: string;
  detail: string;
}

/** Titles of the parts that stand alone (subtask, patch, retry, compaction). */
export function partTitle(part: Part): TitledPart {
  switch (part.type) {
    case "subtask":
      return { title: `@${part.agent}`, detail: str(part.description) || str(part.prompt) };
    case "patch": {
      const files = part.files ?? [];
      const shown = files.slice(0, 3).join(", ");
      const more = files.length > 3 ? ` +${files.length - 3}` : "";
      const title = part.hash ? `Patch ${part.hash.slice(0, 7)}` : "Patch applied";
      return { title, detail: shown + more };
    }
    case "retry": {
      const message = str(part.error?.data?.message);
      return { title: part.attempt >= 2 ? `Retry attempt ${part.attempt}` : "Retrying", detail: message };
    }
    case "compaction":
      return {
        title: part.overflow ? "Context limit reached" : part.auto ? "Context auto-compacted" : "Context compacted",
        detail: "",
      };
    case "step-finish":
      return { title: stepFinishTitle(part.reason, part.cost), detail: "" };
    case "agent":
      return { title: `@${part.name}`, detail: "" };
    case "snapshot":
      return { title: `Snapshot ${part.snapshot.slice(0, 7)}`, detail: "" };
    default:
      return { title: part.type, detail: "" };
  }
}

export interface SystemEventText {
  label: string;
  body: string;
}

/** Label and body of the system events the transcript shows inline. */
export function systemEvent(part: { type: string } & Record<string, unknown>): SystemEventText {
  switch (part.type) {
    case "retry": {
      const attempt = typeof part.attempt === "number" ? part.attempt : 0;
      const message = str(record(record(part.error).data).message);
      return {
        label: "重试",
        body: attempt > 0 ? `重试第 ${attempt} 次${message ? `：${message}` : ""}` : message || "请求失败，正在重试。",
      };
    }
    case "compaction":
      return part.auto ? { label: "自动压缩", body: "上下文已自动压缩" } : { label: "压缩", body: "上下文已压缩" };
    case "snapshot":
      return { label: "快照", body: `快照 ${str(part.snapshot)}`.trim() };
    case "subtask":
      return { label: "子任务", body: str(part.description) || str(part.prompt) };
    default:
      return { label: "系统事件", body: part.type };
  }
}

export interface QuestionSummaryItem {
  header: string;
  text: string;
  answer: string | null;
}

export interface QuestionSummary {
  answered: boolean;
  /** "已回答" or "等待回答". */
  state: string;
  items: QuestionSummaryItem[];
  /** Shown when the tool carries no questions. */
  empty: string | null;
}

export function isQuestionTool(part: Part): part is ToolPart {
  return part.type === "tool" && (part.tool ?? "").toLowerCase() === "question";
}

/** The questions a question tool asked and the answers it got. */
export function questionSummary(part: ToolPart): QuestionSummary {
  const input = toolInput(part);
  const meta = toolMetadata(part);
  const questions = Array.isArray(input.questions) ? input.questions.map(record) : [];
  const answers = Array.isArray(meta.answers) ? (meta.answers as unknown[]) : null;
  const answered = answers !== null || part.state?.status === "completed";
  const state = answered ? "已回答" : "等待回答";
  if (questions.length === 0) return { answered, state: "等待回答", items: [], empty: "需要用户补充信息后继续。" };
  const items = questions.map((q, i) => {
    const list = answers?.[i];
    let answer: string | null = null;
    if (answers) {
      const values = Array.isArray(list) ? list.filter((a): a is string => typeof a === "string") : [];
      answer = values.length ? values.join(", ") : "未作答";
    }
    return { header: str(q.header) || "问题", text: str(q.question), answer };
  });
  return { answered, state, items, empty: null };
}
