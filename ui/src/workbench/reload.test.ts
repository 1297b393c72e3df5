import { describe, expect, it } from "vitest";
import type { WorkspaceInfo, WorkspaceQuillionConfig } from "../native/types";
import type { ReloadState } from "../core/store/reload";
import {
  autoReloadStamp,
  detectReloadMark,
  readReloadSettings,
  reloadNotice,
  reloadPolicy,
  reloadTitle,
  withReloadSettings,
  type ReloadMode,
} from "./reload";

const pending = (patch: Partial<ReloadState> = {}): ReloadState => ({
  pending: true,
  reasons: ["skills"],
  trigger: null,
  lastTriggeredAt: 100,
  applyRequestedAt: null,
  ...patch,
});

describe("reload detection from edited files", () => {
  it.each<[string, string, unknown, string | null, string | null]>([
    ["skill file", "write", { filePath: "/w/.opencode/skills/review/SKILL.md", content: "x" }, "skills", "review"],
    ["claude skill", "edit", { filePath: "/w/.claude/skills/lint/SKILL.md" }, "skills", "lint"],
    ["agents-folder skill is a skill", "write", { filePath: "/w/.agents/skills/plan/SKILL.md" }, "skills", "plan"],
    ["command file", "write", { filePath: "/w/.opencode/commands/ship.md" }, "commands", "ship"],
    ["dot-commands folder", "create_file", { path: "/w/.commands/ship.md" }, "commands", "ship"],
    ["agent file", "write", { filePath: "/w/agents/reviewer.md" }, "agents", "reviewer"],
    ["engine config", "edit", { filePath: "/w/opencode.jsonc" }, "config", "opencode.jsonc"],
    ["engine config with suffix", "write", { filePath: "/w/opencode.local.json" }, "config", "opencode.local.json"],
    ["file in the engine folder", "write", { filePath: "/w/.opencode/plugin/x.ts" }, "config", null],
    ["workspace config marks nothing", "write", { filePath: "/w/quillion.json" }, null, null],
    ["workspace config with suffix marks nothing", "edit", { filePath: "/w/quillion.dev.yaml" }, null, null],
    ["an ordinary file marks nothing", "write", { filePath: "/w/src/main.ts" }, null, null],
    ["reading tools mark nothing", "read", { filePath: "/w/.opencode/skills/review/SKILL.md" }, null, null],
    [
      "nested input strings are searched",
      "patch",
      { changes: [{ path: "/w/src/a.ts" }, { path: "/w/.opencode/commands/x.md" }] },
      "commands",
      "x",
    ],
  ])("%s", (_n, tool, input, reason, name) => {
    const mark = detectReloadMark({ tool, input });
    expect(mark?.reason ?? null).toBe(reason);
    expect(mark?.trigger.name ?? null).toBe(name);
  });

  it("falls back to the patch, then the diff, when there is no input", () => {
    const patch = "*** Begin Patch\n*** Update File: /w/.opencode/skills/review/SKILL.md\n@@\n-a\n+b";
    expect(detectReloadMark({ tool: "patch", patch })?.trigger).toEqual({
      type: "skill",
      name: "review",
      path: "/w/.opencode/skills/review/SKILL.md",
    });
    expect(detectReloadMark({ tool: "edit", diff: "--- a/opencode.json\n+++ b/opencode.json" })?.reason).toBe("config");
  });
});

describe("reload notice titles", () => {
  it.each<[string, Partial<ReloadState>, string]>([
    ["named skill", { trigger: { type: "skill", name: "review" } }, 'Skill "review" 已更新，重新加载后可用。'],
    ["named command", { trigger: { type: "command", name: "ship" } }, 'Command "ship" 已更新，重新加载后可用。'],
    ["named agent", { trigger: { type: "agent", name: "reviewer" } }, 'Agent "reviewer" 已更新，重新加载后可用。'],
    ["unnamed skill", { trigger: { type: "skill", name: null } }, "Skills 已变更，重新加载后生效。"],
    ["unnamed command", { trigger: { type: "command" } }, "Commands 已变更，重新加载后生效。"],
    ["unnamed agent", { trigger: { type: "agent", name: " " } }, "Agents 已变更，重新加载后生效。"],
    [
      "named config",
      { reasons: ["config"], trigger: { type: "config", name: "opencode.json" } },
      "Config 'opencode.json' 已更新，重新加载后应用。",
    ],
    [
      "unnamed config, config reason",
      { reasons: ["config"], trigger: { type: "config", name: null } },
      "Lanterna 配置已变更，重新加载后生效。",
    ],
    ["single reason skills", { reasons: ["skills"] }, "Skills 已变更，如未立即显示请重新加载 engine。"],
    ["single reason agents", { reasons: ["agents"] }, "Agents 在启动时加载，重新加载 engine 以应用更改。"],
    ["single reason commands", { reasons: ["commands"] }, "Commands 在启动时加载，重新加载 engine 以应用更改。"],
    ["several reasons", { reasons: ["skills", "agents"] }, "Lanterna 配置已变更，重新加载后生效。"],
  ])("%s", (_n, patch, title) => {
    expect(reloadTitle(pending(patch))).toBe(title);
  });
});

describe("reload policy", () => {
  const local: WorkspaceInfo = { id: "l", name: "l", path: "/w", preset: "starter", workspaceType: "local" };
  const quillion: WorkspaceInfo = { ...local, id: "q", workspaceType: "remote", remoteType: "quillion", baseUrl: "https://h" };
  const opencode: WorkspaceInfo = { ...quillion, id: "o", remoteType: "opencode" };
  it.each<[string, WorkspaceInfo | null, boolean, { auto: boolean; resume: boolean } | null, ReloadMode]>([
    ["no workspace", null, true, null, "unsupported"],
    ["local in the web preview", local, false, { auto: true, resume: false }, "unsupported"],
    ["local, settings not loaded yet", local, true, null, "manual"],
    ["local, auto on", local, true, { auto: true, resume: false }, "auto"],
    ["local, auto off", local, true, { auto: false, resume: false }, "manual"],
    ["quillion remote", quillion, true, null, "manual"],
    ["quillion remote in the web preview", quillion, false, null, "manual"],
    ["plain engine remote", opencode, true, null, "unsupported"],
  ])("%s", (_n, w, desktop, settings, mode) => {
    expect(reloadPolicy(w, desktop, settings)).toBe(mode);
  });

  it.each<[string, Partial<Parameters<typeof autoReloadStamp>[0]>, number | null]>([
    ["automatic runs on its trigger", {}, 100],
    ["nothing pending", { reload: { ...pending(), pending: false } }, null],
    ["unsupported", { mode: "unsupported" }, null],
    ["a reload is already busy", { reloadBusy: true }, null],
    ["waits while a run is followed", { activeRunSessionId: "ses_1" }, null],
    ["the same trigger runs once", { lastRunStamp: 100 }, null],
    ["a newer trigger runs again", { lastRunStamp: 100, reload: pending({ lastTriggeredAt: 200 }) }, 200],
    ["manual waits for the request", { mode: "manual" }, null],
    ["manual runs on the request", { mode: "manual", reload: pending({ applyRequestedAt: 150 }) }, 150],
    ["manual request runs once", { mode: "manual", reload: pending({ applyRequestedAt: 150 }), lastRunStamp: 150 }, null],
  ])("auto run: %s", (_n, patch, stamp) => {
    expect(
      autoReloadStamp({ reload: pending(), mode: "auto", reloadBusy: false, activeRunSessionId: null, lastRunStamp: null, ...patch }),
    ).toBe(stamp);
  });

  it("with automatic reload and a running session, it waits for idle and then runs once", () => {
    let last: number | null = null;
    const runs: number[] = [];
    const step = (activeRunSessionId: string | null) => {
      const stamp = autoReloadStamp({ reload: pending(), mode: "auto", reloadBusy: false, activeRunSessionId, lastRunStamp: last });
      if (stamp !== null) {
        last = stamp;
        runs.push(stamp);
      }
    };
    step("ses_1");
    step("ses_1");
    step(null);
    step(null);
    expect(runs).toEqual([100]);
  });
});

describe("reload notice", () => {
  type Input = Parameters<typeof reloadNotice>[0];
  const base: Input = { reload: pending(), mode: "auto", activeRunSessionId: null, stopping: false, reloadBusy: false };
  it.each<[string, Partial<Input>, string | null, string, string | null]>([
    ["reloadable, no run", {}, null, "重新加载", null],
    ["busy reloading", { reloadBusy: true }, null, "重新加载中...", "正在应用最新配置..."],
    ["not reloadable", { mode: "unsupported" }, "Workspace runtime 当前无法重新加载。", "重新加载", null],
    ["run, automatic", { activeRunSessionId: "s" }, "当前任务结束后会自动重新加载 workspace engine。", "停止并重载", null],
    ["run, manual", { activeRunSessionId: "s", mode: "manual" }, "请先停止运行中的任务，再重新加载 workspace engine。", "停止并重载", null],
    [
      "run, manual already requested",
      { activeRunSessionId: "s", mode: "manual", reload: pending({ applyRequestedAt: 5 }) },
      "当前任务结束后会自动重新加载 workspace engine。",
      "停止并重载",
      null,
    ],
    [
      "stopping",
      { activeRunSessionId: "s", stopping: true },
      "当前任务结束后会自动重新加载 workspace engine。",
      "停止中...",
      "正在停止当前运行...",
    ],
  ])("%s", (_n, patch, description, label, progress) => {
    const notice = reloadNotice({ ...base, ...patch });
    expect(notice.title).toBe("Skills 已变更，如未立即显示请重新加载 engine。");
    expect(notice.description).toBe(description);
    expect(notice.action.label).toBe(label);
    expect(notice.progress).toBe(progress);
  });
});

describe("workspace reload settings", () => {
  const cfg = (reload: WorkspaceQuillionConfig["reload"]): WorkspaceQuillionConfig => ({
    version: 1,
    workspace: null,
    authorizedRoots: [],
    reload,
  });
  it.each<[string, WorkspaceQuillionConfig | null, { auto: boolean; resume: boolean }]>([
    ["no file", null, { auto: true, resume: false }],
    ["no reload member", cfg(undefined), { auto: true, resume: false }],
    ["auto off", cfg({ auto: false, resume: true }), { auto: false, resume: false }],
    ["auto and resume", cfg({ auto: true, resume: true }), { auto: true, resume: true }],
    ["auto missing means on", cfg({ resume: true }), { auto: true, resume: true }],
  ])("%s", (_n, config, expected) => {
    expect(readReloadSettings(config)).toEqual(expected);
  });

  const w: WorkspaceInfo = { id: "l", name: "proj", path: "/w/proj", preset: "starter", workspaceType: "local", createdAt: 42 };
  it("writing keeps what the file has", () => {
    const existing: WorkspaceQuillionConfig = {
      version: 3,
      workspace: { name: "Kept", createdAt: 7, preset: "custom" },
      authorizedRoots: ["/w/proj", "/data"],
      reload: { auto: true, resume: true },
    };
    expect(withReloadSettings(existing, w, { auto: false, resume: true }, 999)).toEqual({
      version: 3,
      workspace: { name: "Kept", createdAt: 7, preset: "custom" },
      authorizedRoots: ["/w/proj", "/data"],
      reload: { auto: false, resume: false },
    });
  });

  it("writing fills in from the workspace when the file has nothing", () => {
    expect(withReloadSettings(cfg(null), { ...w, displayName: "Shown" }, { auto: true, resume: true }, 999)).toEqual({
      version: 1,
      workspace: { name: "Shown", createdAt: 42, preset: "starter" },
      authorizedRoots: ["/w/proj"],
      reload: { auto: true, resume: true },
    });
    expect(withReloadSettings(null, { ...w, createdAt: null, preset: "" }, { auto: true, resume: false }, 999).workspace).toEqual({
      name: "proj",
      createdAt: 999,
      preset: null,
    });
  });
});
