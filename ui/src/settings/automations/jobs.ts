// Rules for showing and saving the workspace's scheduled jobs, apart from any component.
import { cronText, loadSchedule, validTime, type Schedule, type Weekday } from "./schedule";

export type Json = Record<string, unknown>;

export interface JobRun {
  runId?: string;
  status?: string;
  source?: string;
  startedAt?: string | number | null;
  finishedAt?: string | number | null;
  exitCode?: number | null;
  error?: string | null;
  resultContent?: string | null;
  title?: string | null;
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const rec = (v: unknown): Json => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Json) : {});

export const SCHEDULER_PLUGIN = "opencode-scheduler";

/** The scheduler is on when the engine's plugin list names it, alone or as the first element of a pair. */
export function schedulerInstalled(engineConfig: unknown): boolean {
  const plugins = rec(engineConfig).plugin;
  if (!Array.isArray(plugins)) return false;
  return plugins.some((p) => (Array.isArray(p) ? p[0] : p) === SCHEDULER_PLUGIN);
}

export type SchedulerState = { label: string; ready: boolean };

/** The status badge from what is known: plugin, whether the status is loading, the scope, and the server's answer. */
export function schedulerState(input: {
  installed: boolean;
  loading: boolean;
  hasScope: boolean;
  status: unknown;
  failed: boolean;
}): SchedulerState {
  if (!input.installed) return { label: "未启用", ready: false };
  if (input.loading) return { label: "检查中", ready: false };
  if (!input.hasScope || input.failed) return { label: "不可用", ready: false };
  const s = rec(input.status);
  if (s.ready === true) return { label: "就绪", ready: true };
  if (s.state === "not_enabled") return { label: "未启用", ready: false };
  if (s.state === "unsupported") return { label: "不支持", ready: false };
  return { label: "异常", ready: false };
}

const time = (v: unknown): number => {
  if (typeof v === "number" && Number.isFinite(v)) return v;
  const t = Date.parse(str(v));
  return Number.isFinite(t) ? t : 0;
};

export function newestFirst<T extends Json>(jobs: T[]): T[] {
  return jobs.slice().sort((a, b) => time(b.createdAt) - time(a.createdAt));
}

export function runStatusLabel(status: unknown): string {
  const s = str(status).trim();
  if (!s) return "空闲";
  if (s === "running") return "运行中";
  if (s === "success") return "正常";
  if (s === "failed" || s === "error") return "异常";
  return s;
}

export function sourceLabel(source: unknown): string {
  const s = str(source).trim();
  if (!s || s === "scheduler" || s === "scheduled") return "调度器执行";
  if (s === "manual") return "手动执行";
  if (s === "external") return "外部执行";
  return s;
}

/** Time relative to now in whole minutes, hours or days; "从未运行" when there is none. */
export function relativeTime(at: unknown, now: number): string {
  const t = time(at);
  if (!t) return "从未运行";
  const diff = t - now;
  const abs = Math.abs(diff);
  const side = diff < 0 ? "前" : "后";
  const minute = 60_000;
  if (abs < minute) return "刚刚";
  if (abs < 60 * minute) return `${Math.floor(abs / minute)} 分钟${side}`;
  if (abs < 24 * 60 * minute) return `${Math.floor(abs / (60 * minute))} 小时${side}`;
  return `${Math.floor(abs / (24 * 60 * minute))} 天${side}`;
}

const GENERATED = /^lanterna-job-\d+$/;

export function generatedName(now: number): string {
  return `lanterna-job-${now}`;
}

/** The run's title when it says more than the job's name, else the name. */
export function jobTitle(job: Json): string {
  const name = str(job.name).trim();
  const title = str(rec(job.run).title).trim();
  if (title && (title !== name || GENERATED.test(name))) return title;
  return name || "Untitled automation";
}

const CJK = /[\u3000-\u303f\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\uff00-\uffef]/;
const END_MARK = /[。．.!?！？]$/;

export function withFullStop(prompt: string): string {
  const text = prompt.trim();
  if (!text || END_MARK.test(text)) return text;
  return text + (CJK.test(text) ? "。" : ".");
}

/** The blocks of a job log: each starts at a line opening a run or a skip. */
export function logBlocks(lines: string[]): string[][] {
  const blocks: string[][] = [];
  for (const line of lines) {
    if (/^===\s*(Quillion automation run|Skipped)/.test(line) || blocks.length === 0) blocks.push([]);
    blocks[blocks.length - 1].push(line);
  }
  return blocks;
}

const timeText = (v: unknown): string => (typeof v === "number" ? new Date(v).toISOString() : str(v).trim());

/** The last log block that mentions the run's start or finish time, or null. */
export function runExcerpt(lines: string[], run: JobRun): string | null {
  const marks = [timeText(run.startedAt), timeText(run.finishedAt)].filter(Boolean);
  if (marks.length === 0) return null;
  const blocks = logBlocks(lines);
  for (let i = blocks.length - 1; i >= 0; i--) {
    const text = blocks[i].join("\n");
    if (marks.some((m) => text.includes(m))) return text;
  }
  return null;
}

export function runSummary(run: JobRun): string {
  const first = str(run.resultContent).trim().split("\n")[0]?.trim();
  if (first) return first;
  if (str(run.error).trim()) return str(run.error).trim();
  switch (run.status) {
    case "failed":
    case "error":
    case "timeout":
      return typeof run.exitCode === "number" ? `执行失败 · 退出码 ${run.exitCode}` : "执行失败";
    case "running":
      return "正在执行";
    case "skipped":
      return "本次运行已跳过";
    default:
      return "执行完成";
  }
}

// The editor

export interface Draft {
  name: string;
  description: string;
  prompt: string;
  mode: "daily" | "interval";
  time: string;
  days: Weekday[];
  hours: number;
}

export const DEFAULT_DRAFT: Draft = {
  name: "下班前收尾检查",
  description: "",
  prompt: "每天下班前检查未完成事项，更新任务状态，准备明日开局。",
  mode: "daily",
  time: "09:00",
  days: [1, 2, 3, 4, 5],
  hours: 6,
};

export type DraftLoad = { ok: true; draft: Draft } | { ok: false; message: string };

export const CUSTOM_CRON = "当前仅支持每天和间隔调度，自定义 cron 暂不支持在此编辑。";
export const INVALID_CRON = "该自动化的调度配置无效，无法载入编辑器。";

/** An existing job as an editor draft, refused when its schedule is not one the editor writes. */
export function draftOf(job: Json): DraftLoad {
  const loaded = loadSchedule(job.schedule);
  if (loaded.kind === "custom") return { ok: false, message: CUSTOM_CRON };
  if (loaded.kind === "invalid") return { ok: false, message: INVALID_CRON };
  const s = loaded.schedule;
  const run = rec(job.run);
  return {
    ok: true,
    draft: {
      name: jobTitle(job),
      description: str(job.description),
      prompt: str(run.prompt) || str(job.prompt),
      mode: s.mode,
      time: s.mode === "daily" ? s.time : DEFAULT_DRAFT.time,
      days: s.mode === "daily" ? s.days : DEFAULT_DRAFT.days,
      hours: s.mode === "interval" ? s.hours : DEFAULT_DRAFT.hours,
    },
  };
}

/** The field errors of a draft, keyed by field; empty when it can be saved. */
export function draftErrors(d: Draft): Partial<Record<"name" | "description" | "prompt" | "time" | "days" | "hours", string>> {
  const out: Partial<Record<"name" | "description" | "prompt" | "time" | "days" | "hours", string>> = {};
  const name = d.name.trim();
  if (!name) out.name = "Name is required.";
  else if ([...name].length > 80) out.name = "名称最多 80 个字符";
  if ([...d.description].length > 500) out.description = "描述最多 500 个字符";
  const prompt = d.prompt.trim();
  if (!prompt) out.prompt = "Prompt is required.";
  else if ([...prompt].length > 2000) out.prompt = "提示词最多 2000 个字符";
  if (d.mode === "daily") {
    if (!validTime(d.time)) out.time = "请输入 HH:MM 格式的时间";
    if (d.days.length === 0) out.days = "请至少选择一天";
  } else if (!Number.isInteger(d.hours) || d.hours < 1 || d.hours > 24) {
    out.hours = "间隔小时数需在 1 到 24 之间";
  }
  return out;
}

export function draftSchedule(d: Draft): Schedule {
  return d.mode === "daily" ? { mode: "daily", time: d.time, days: d.days } : { mode: "interval", hours: d.hours };
}

/** The members saved for a draft; creating adds a generated `name`. */
export function jobBody(d: Draft, workdir: string | null): Json {
  const prompt = withFullStop(d.prompt);
  const body: Json = {
    schedule: cronText(draftSchedule(d)),
    description: d.description.trim(),
    prompt,
    run: { prompt, title: d.name.trim() },
  };
  if (workdir) body.workdir = workdir;
  return body;
}

/** The key that addresses a job on the server. */
export function jobKey(job: Json): string {
  return str(job.slug).trim() || str(job.name).trim();
}

/** A template from the admin service as a draft: its fields over the defaults. */
export function draftOfTemplate(template: unknown): Draft {
  const t = rec(template);
  const loaded = loadSchedule(t.schedule ?? t.cron);
  const s = loaded.kind === "editable" ? loaded.schedule : null;
  return {
    ...DEFAULT_DRAFT,
    name: str(t.name).trim() || str(t.title).trim() || DEFAULT_DRAFT.name,
    description: str(t.description),
    prompt: str(t.prompt) || str(rec(t.run).prompt) || DEFAULT_DRAFT.prompt,
    ...(s?.mode === "daily" ? { mode: "daily" as const, time: s.time, days: s.days } : {}),
    ...(s?.mode === "interval" ? { mode: "interval" as const, hours: s.hours } : {}),
  };
}
