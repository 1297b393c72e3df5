import { describe, expect, it, vi } from "vitest";
import { memoryKeyValue } from "../core/storage";
import { createUpdater, LAST_CHECKED_KEY, updateMenuItem, type UpdateMenuItem, type UpdateState, type UpdaterDeps } from "./updates";

const offer = { version: "0.12.0", date: "2026-12-01", notes: "Fixes." };
const supported = { supported: true, reason: null, executablePath: "/home/a/.local/lib/lanterna/0.11.199/lanterna", appBundlePath: null };

function harness(overrides: Partial<UpdaterDeps> = {}) {
  const storage = memoryKeyValue();
  const notes: string[] = [];
  let emit: (payload: unknown) => void = () => {};
  const deps: UpdaterDeps = {
    desktop: () => true,
    environment: () => Promise.resolve(supported),
    check: () => Promise.resolve(offer),
    download: () => Promise.resolve(),
    install: () => Promise.resolve(),
    listen: (_event, cb) => {
      emit = cb;
      return () => {
        emit = () => {};
      };
    },
    storage,
    now: () => 1234,
    notify: (_kind, title) => void notes.push(title),
    ...overrides,
  };
  return { updater: createUpdater(deps), storage, notes, emit: (p: unknown) => emit(p) };
}

describe("update menu item", () => {
  const downloading = (received: number, total: number | null): UpdateState => ({ kind: "downloading", offer, received, total });
  const rows: [string, UpdateState, boolean, UpdateMenuItem | null][] = [
    ["nothing to update", { kind: "idle" }, false, null],
    ["an error", { kind: "error", message: "x" }, false, null],
    ["available", { kind: "available", offer }, false, { label: "有可用更新", action: "settings" }],
    ["downloading", downloading(512, 2048), false, { label: "正在下载 25%", action: "settings" }],
    ["downloading, size unknown", downloading(512, null), false, { label: "正在下载更新", action: "settings" }],
    ["ready", { kind: "ready", offer }, false, { label: "安装更新", action: "install" }],
    [
      "ready while a session runs",
      { kind: "ready", offer },
      true,
      { label: "更新已就绪", action: "settings", notice: "更新 v0.12.0 已就绪。请先停止正在运行的任务，再重新启动。" },
    ],
  ];
  it.each(rows)("%s", (_name, state, running, expected) => {
    expect(updateMenuItem(state, running)).toEqual(expected);
  });
});

describe("update check", () => {
  it("finds an update, downloads it with progress and installs it before restarting", async () => {
    const h = harness({
      download: () => {
        h.emit({ event: "Started", data: { contentLength: 1000 } });
        h.emit({ event: "Progress", data: { chunkLength: 400 } });
        expect(h.updater.getState()).toMatchObject({ kind: "downloading", received: 400, total: 1000 });
        expect(updateMenuItem(h.updater.getState(), false)?.label).toBe("正在下载 40%");
        h.emit({ event: "Progress", data: { chunkLength: 600 } });
        return Promise.resolve();
      },
    });
    await h.updater.check({ quiet: false });
    expect(h.updater.getState()).toEqual({ kind: "available", offer });
    expect(h.notes).toEqual(["发现可用更新 0.12.0。"]);
    await h.updater.download();
    expect(h.updater.getState()).toEqual({ kind: "ready", offer });
    expect(h.notes.at(-1)).toBe("更新已下载，重新启动后即可安装。");
    const restart = vi.fn();
    await h.updater.install(restart);
    expect(restart).toHaveBeenCalledOnce();
  });

  it("no update: says so unless quiet, and records the check time either way", async () => {
    for (const quiet of [false, true]) {
      const h = harness({ check: () => Promise.resolve(null) });
      await h.updater.check({ quiet });
      expect(h.updater.getState()).toEqual({ kind: "idle" });
      expect(h.storage.get(LAST_CHECKED_KEY)).toBe("1234");
      expect(h.notes).toEqual(quiet ? [] : ["当前已是最新版本。"]);
    }
  });

  it("a failed check is an error, or when quiet leaves the state as it was", async () => {
    const loud = harness({ check: () => Promise.reject(new Error("Failed to check for updates: refused")) });
    await loud.updater.check({ quiet: false });
    expect(loud.updater.getState()).toEqual({ kind: "error", message: "Failed to check for updates: refused" });
    const quiet = harness({ check: () => Promise.reject(new Error("offline")) });
    await quiet.updater.check({ quiet: true });
    expect(quiet.updater.getState()).toEqual({ kind: "idle" });
    expect(quiet.storage.get(LAST_CHECKED_KEY)).toBeNull();
  });

  it("an unsupported environment gives its reason, or the build's words, and never checks", async () => {
    const check = vi.fn(() => Promise.resolve(offer));
    const withReason = harness({ check, environment: () => Promise.resolve({ ...supported, supported: false, reason: "apt 管理" }) });
    await withReason.updater.check({ quiet: false });
    expect(withReason.updater.getState()).toEqual({ kind: "error", message: "apt 管理" });
    const noReason = harness({ check, environment: () => Promise.resolve({ ...supported, supported: false, reason: null }) });
    await noReason.updater.check({ quiet: false });
    expect(noReason.updater.getState()).toEqual({ kind: "error", message: "当前构建不支持桌面更新。" });
    const quiet = harness({ check, environment: () => Promise.resolve({ ...supported, supported: false, reason: null }) });
    await quiet.updater.check({ quiet: true });
    expect(quiet.updater.getState()).toEqual({ kind: "idle" });
    expect(check).not.toHaveBeenCalled();
  });

  it("the web preview has no desktop updater", async () => {
    const h = harness({ desktop: () => false });
    await h.updater.check({ quiet: false });
    expect(h.updater.getState()).toEqual({
      kind: "unavailable",
      summary: "桌面更新器不可用",
      detail: "Web 预览环境无法检查或安装桌面更新。",
    });
  });

  it("a refused download or install is an error and does not restart", async () => {
    const h = harness({ download: () => Promise.reject(new Error("The downloaded update is not signed by Lanterna's update key")) });
    await h.updater.check({ quiet: true });
    await h.updater.download();
    expect(h.updater.getState()).toEqual({ kind: "error", message: "The downloaded update is not signed by Lanterna's update key" });
    const i = harness({ install: () => Promise.reject(new Error("No downloaded update to install")) });
    await i.updater.check({ quiet: true });
    await i.updater.download();
    const restart = vi.fn();
    await i.updater.install(restart);
    expect(restart).not.toHaveBeenCalled();
    expect(i.updater.getState()).toEqual({ kind: "error", message: "No downloaded update to install" });
  });
});
