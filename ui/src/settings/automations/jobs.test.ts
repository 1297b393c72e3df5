import { describe, expect, it } from "vitest";
import {
  CUSTOM_CRON,
  DEFAULT_DRAFT,
  INVALID_CRON,
  draftErrors,
  draftOf,
  jobBody,
  jobTitle,
  newestFirst,
  relativeTime,
  runExcerpt,
  runSummary,
  schedulerInstalled,
  schedulerState,
  withFullStop,
  type Draft,
} from "./jobs";

const NOW = Date.parse("2026-03-10T12:00:00Z");
const MIN = 60_000;

describe("last run relative to now", () => {
  const cases: [string, unknown, string][] = [
    ["none", null, "从未运行"],
    ["unparsable", "yesterday", "从未运行"],
    ["half a minute ago", NOW - 30_000, "刚刚"],
    ["five minutes ago", NOW - 5 * MIN, "5 分钟前"],
    ["five minutes ahead", NOW + 5 * MIN, "5 分钟后"],
    ["59 minutes", NOW - 59 * MIN - 59_000, "59 分钟前"],
    ["an hour", NOW - 60 * MIN, "1 小时前"],
    ["three hours ahead", NOW + 3 * 60 * MIN + 1, "3 小时后"],
    ["two days as ISO text", "2026-03-08T11:00:00Z", "2 天前"],
  ];
  it.each(cases)("%s", (_name, at, text) => {
    expect(relativeTime(at, NOW)).toBe(text);
  });
});

describe("job title", () => {
  const cases: [string, Record<string, unknown>, string][] = [
    ["generated name shows the typed title", { name: "lanterna-job-1700000000000", run: { title: "日报" } }, "日报"],
    ["title differing from the name wins", { name: "daily", run: { title: "每日汇总" } }, "每日汇总"],
    ["same title gives the name", { name: "daily", run: { title: "daily" } }, "daily"],
    ["no title gives the name", { name: "daily" }, "daily"],
    ["nothing at all", {}, "Untitled automation"],
  ];
  it.each(cases)("%s", (_name, job, title) => {
    expect(jobTitle(job)).toBe(title);
  });
});

describe("prompt full stop", () => {
  const cases: [string, string][] = [
    ["整理今日任务", "整理今日任务。"],
    ["Summarise the day", "Summarise the day."],
    ["Check 日志", "Check 日志。"],
    ["已经结束。", "已经结束。"],
    ["Done!", "Done!"],
    ["  padded  ", "padded."],
  ];
  it.each(cases)("%s", (typed, saved) => {
    expect(withFullStop(typed)).toBe(saved);
  });
});

describe("run log excerpt", () => {
  const log = [
    "runner warming up",
    "=== Quillion automation run r1 started 2026-03-10T08:00:00Z source manual ===",
    "first run output",
    "=== Skipped 2026-03-10T09:00:00Z: already running ===",
    "=== Quillion automation run r2 started 2026-03-10T10:00:00Z source scheduler ===",
    "second run output",
    "finished 2026-03-10T10:05:00Z",
  ];
  const cases: [string, Record<string, unknown>, string | null][] = [
    ["its own block", { startedAt: "2026-03-10T08:00:00Z" }, log.slice(1, 3).join("\n")],
    ["found by the finish time", { startedAt: "2026-03-10T07:00:00Z", finishedAt: "2026-03-10T10:05:00Z" }, log.slice(4).join("\n")],
    ["a skip is its own block", { startedAt: "2026-03-10T09:00:00Z" }, log[3]],
    ["epoch milliseconds", { startedAt: Date.parse("2026-03-10T10:00:00.000Z") }, null],
    ["no time in the log", { startedAt: "2026-01-01T00:00:00Z" }, null],
    ["no times at all", {}, null],
  ];
  it.each(cases)("%s", (_name, run, excerpt) => {
    expect(runExcerpt(log, run)).toBe(excerpt);
  });

  it("takes the last block when two mention the time", () => {
    const twice = ["=== Quillion automation run a started T1 ===", "x", "=== Quillion automation run b started T1 ===", "y"];
    expect(runExcerpt(twice, { startedAt: "T1" })).toBe(twice.slice(2).join("\n"));
  });
});

describe("run summary", () => {
  const cases: [string, Record<string, unknown>, string][] = [
    ["first line of the result", { status: "success", resultContent: "\n第一行\n第二行" }, "第一行"],
    ["the error", { status: "failed", error: "engine gone" }, "engine gone"],
    ["failure with exit code", { status: "failed", exitCode: 3 }, "执行失败 · 退出码 3"],
    ["failure without code", { status: "error" }, "执行失败"],
    ["running", { status: "running" }, "正在执行"],
    ["skipped", { status: "skipped" }, "本次运行已跳过"],
    ["finished", { status: "success" }, "执行完成"],
  ];
  it.each(cases)("%s", (_name, run, text) => {
    expect(runSummary(run)).toBe(text);
  });
});

describe("scheduler status", () => {
  it.each([
    ["plain name", { plugin: ["opencode-scheduler"] }, true],
    ["first of a pair", { plugin: [["opencode-scheduler", { x: 1 }]] }, true],
    ["second of a pair", { plugin: [["other", "opencode-scheduler"]] }, false],
    ["absent", { plugin: ["other"] }, false],
    ["no list", {}, false],
  ])("installed: %s", (_name, config, installed) => {
    expect(schedulerInstalled(config)).toBe(installed);
  });

  const base = { installed: true, loading: false, hasScope: true, failed: false, status: {} };
  it.each([
    ["not installed", { ...base, installed: false }, "未启用"],
    ["loading", { ...base, loading: true }, "检查中"],
    ["no scope", { ...base, hasScope: false }, "不可用"],
    ["unreadable", { ...base, failed: true }, "不可用"],
    ["ready even without timers", { ...base, status: { ready: true, state: "timers_unavailable" } }, "就绪"],
    ["not enabled", { ...base, status: { state: "not_enabled" } }, "未启用"],
    ["unsupported", { ...base, status: { state: "unsupported" } }, "不支持"],
    ["runner missing", { ...base, status: { ready: false, state: "runner_missing" } }, "异常"],
  ])("label: %s", (_name, input, label) => {
    expect(schedulerState(input).label).toBe(label);
  });
});

describe("editor", () => {
  it("opens a custom or invalid job with its refusal", () => {
    expect(draftOf({ name: "a", schedule: "15 9 1 * *" })).toEqual({ ok: false, message: CUSTOM_CRON });
    expect(draftOf({ name: "a", schedule: "bad" })).toEqual({ ok: false, message: INVALID_CRON });
  });

  it("opens a weekday-range job with its days, title and prompt", () => {
    const loaded = draftOf({ name: "lanterna-job-1", schedule: "30 7 * * 1-5", run: { title: "晨会", prompt: "准备晨会。" } });
    expect(loaded).toEqual({ ok: true, draft: { ...DEFAULT_DRAFT, name: "晨会", prompt: "准备晨会。", time: "07:30" } });
  });

  const errorCases: [string, Partial<Draft>, string, string][] = [
    ["empty name", { name: "  " }, "name", "Name is required."],
    ["81-character name", { name: "x".repeat(81) }, "name", "名称最多 80 个字符"],
    ["501-character description", { description: "x".repeat(501) }, "description", "描述最多 500 个字符"],
    ["empty prompt", { prompt: "" }, "prompt", "Prompt is required."],
    ["2001-character prompt", { prompt: "x".repeat(2001) }, "prompt", "提示词最多 2000 个字符"],
    ["no weekday", { days: [] }, "days", "请至少选择一天"],
    ["bad time", { time: "9:00" }, "time", "请输入 HH:MM 格式的时间"],
    ["zero hours", { mode: "interval", hours: 0 }, "hours", "间隔小时数需在 1 到 24 之间"],
    ["25 hours", { mode: "interval", hours: 25 }, "hours", "间隔小时数需在 1 到 24 之间"],
  ];
  it.each(errorCases)("refuses %s", (_name, change, field, message) => {
    expect(draftErrors({ ...DEFAULT_DRAFT, ...change })).toEqual({ [field]: message });
  });

  it("accepts the defaults and the limits", () => {
    expect(draftErrors(DEFAULT_DRAFT)).toEqual({});
    expect(draftErrors({ ...DEFAULT_DRAFT, name: "名".repeat(80), mode: "interval", hours: 24 })).toEqual({});
  });

  it("saves the typed name as the run title and the prompt with a full stop", () => {
    expect(jobBody({ ...DEFAULT_DRAFT, prompt: "整理" }, "/w")).toEqual({
      schedule: "0 9 * * 1,2,3,4,5",
      description: "",
      prompt: "整理。",
      run: { prompt: "整理。", title: "下班前收尾检查" },
      workdir: "/w",
    });
  });
});

it("lists jobs newest first whatever the time form", () => {
  const jobs = [
    { name: "old", createdAt: "2026-01-01T00:00:00Z" },
    { name: "new", createdAt: Date.parse("2026-03-01T00:00:00Z") },
    { name: "none" },
    { name: "mid", createdAt: "2026-02-01T00:00:00Z" },
  ];
  expect(newestFirst(jobs).map((j) => j.name)).toEqual(["new", "mid", "old", "none"]);
});
