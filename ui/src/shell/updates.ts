// The desktop updater as the interface sees it: a quiet check at start, checks on demand, the download with its
// progress, and install with restart. One state for the whole page; the user menu and the settings read it.
import { useSyncExternalStore } from "react";
import { isDesktop } from "../bridge/install";
import { updaterEnvironment } from "../native/commands";
import { listenNative } from "../native/http";
import { UPDATER_PROGRESS_EVENT, updaterCheck, updaterDownload, updaterInstall, type UpdateOffer } from "../native/shell";
import { localKeyValue, type KeyValue } from "../core/storage";
import { showToast } from "../core/toasts";
import type { UpdaterEnvironment } from "../native/types";

export const UPDATE_CHECK_TIMEOUT_MS = 8000;
export const LAST_CHECKED_KEY = "quillion.updateLastCheckedAt";

export type UpdateState =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "unavailable"; summary: string; detail: string }
  | { kind: "available"; offer: UpdateOffer }
  | { kind: "downloading"; offer: UpdateOffer; received: number; total: number | null }
  | { kind: "ready"; offer: UpdateOffer }
  | { kind: "installing"; offer: UpdateOffer }
  | { kind: "error"; message: string };

export interface UpdaterDeps {
  desktop: () => boolean;
  environment: () => Promise<UpdaterEnvironment>;
  check: (timeoutMs: number) => Promise<UpdateOffer | null>;
  download: () => Promise<void>;
  install: () => Promise<void>;
  listen: (event: string, cb: (payload: unknown) => void) => () => void;
  storage: KeyValue;
  now: () => number;
  notify: (kind: "info" | "success" | "error", title: string) => void;
}

const realDeps: UpdaterDeps = {
  desktop: isDesktop,
  environment: updaterEnvironment,
  check: updaterCheck,
  download: updaterDownload,
  install: updaterInstall,
  listen: listenNative,
  storage: localKeyValue,
  now: () => Date.now(),
  notify: (kind, title) => void showToast({ kind, title }),
};

function message(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/** Races the native check with the same limit, so a shell that never answers still ends the check. */
function withTimeout<T>(promise: Promise<T>, ms: number): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("检查更新超时。")), ms + 1000);
    promise.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e: unknown) => {
        clearTimeout(timer);
        reject(e instanceof Error ? e : new Error(String(e)));
      },
    );
  });
}

export function createUpdater(deps: UpdaterDeps = realDeps) {
  let state: UpdateState = { kind: "idle" };
  const listeners = new Set<() => void>();
  const set = (next: UpdateState) => {
    state = next;
    for (const l of listeners) l();
  };

  async function check({ quiet }: { quiet: boolean }): Promise<void> {
    if (!deps.desktop()) {
      set({ kind: "unavailable", summary: "桌面更新器不可用", detail: "Web 预览环境无法检查或安装桌面更新。" });
      return;
    }
    const previous = state;
    if (previous.kind === "downloading" || previous.kind === "ready" || previous.kind === "installing") return;
    let env: UpdaterEnvironment;
    try {
      env = await deps.environment();
    } catch (error) {
      if (!quiet) set({ kind: "error", message: message(error) });
      return;
    }
    if (!env.supported) {
      if (!quiet) set({ kind: "error", message: env.reason?.trim() || "当前构建不支持桌面更新。" });
      return;
    }
    set({ kind: "checking" });
    try {
      const offer = await withTimeout(deps.check(UPDATE_CHECK_TIMEOUT_MS), UPDATE_CHECK_TIMEOUT_MS);
      if (!offer) {
        deps.storage.set(LAST_CHECKED_KEY, String(deps.now()));
        set({ kind: "idle" });
        if (!quiet) deps.notify("info", "当前已是最新版本。");
        return;
      }
      set({ kind: "available", offer });
      if (!quiet) deps.notify("info", `发现可用更新 ${offer.version}。`);
    } catch (error) {
      set(quiet ? previous : { kind: "error", message: message(error) });
    }
  }

  async function download(): Promise<void> {
    if (state.kind !== "available") return;
    const offer = state.offer;
    let received = 0;
    let total: number | null = null;
    set({ kind: "downloading", offer, received, total });
    const off = deps.listen(UPDATER_PROGRESS_EVENT, (payload) => {
      const p = (typeof payload === "object" && payload ? payload : {}) as { event?: string; data?: Record<string, unknown> };
      if (p.event === "Started") {
        const length = p.data?.contentLength;
        total = typeof length === "number" && length > 0 ? length : null;
      } else if (p.event === "Progress") {
        const chunk = p.data?.chunkLength;
        if (typeof chunk === "number") received += chunk;
      } else {
        return;
      }
      set({ kind: "downloading", offer, received, total });
    });
    try {
      await deps.download();
      set({ kind: "ready", offer });
      deps.notify("success", "更新已下载，重新启动后即可安装。");
    } catch (error) {
      set({ kind: "error", message: message(error) });
    } finally {
      off();
    }
  }

  async function install(restart: () => void): Promise<void> {
    if (state.kind !== "ready") return;
    const offer = state.offer;
    set({ kind: "installing", offer });
    try {
      await deps.install();
      restart();
    } catch (error) {
      set({ kind: "error", message: message(error) });
    }
  }

  return {
    getState: () => state,
    subscribe: (listener: () => void) => {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    check,
    download,
    install,
  };
}

export type Updater = ReturnType<typeof createUpdater>;

let shared: Updater | null = null;
let quietCheckStarted = false;

export function sharedUpdater(): Updater {
  shared ??= createUpdater();
  return shared;
}

/** The quiet check at start: once per page, only on the desktop. */
export function startQuietCheck(updater: Updater = sharedUpdater()): void {
  if (quietCheckStarted || !isDesktop()) return;
  quietCheckStarted = true;
  void updater.check({ quiet: true });
}

export function useUpdateState(updater: Updater = sharedUpdater()): UpdateState {
  return useSyncExternalStore(
    (listener) => updater.subscribe(listener),
    () => updater.getState(),
  );
}

/** Percent of the download, or null while its size is unknown. */
export function downloadPercent(state: UpdateState): number | null {
  if (state.kind !== "downloading" || !state.total) return null;
  return Math.min(100, Math.floor((state.received / state.total) * 100));
}

export interface UpdateMenuItem {
  label: string;
  /** install: installs and restarts; settings: opens the general settings. */
  action: "install" | "settings";
  notice?: string;
}

/** The user menu's update item; none when there is no update to speak of. */
export function updateMenuItem(state: UpdateState, sessionRunning: boolean): UpdateMenuItem | null {
  switch (state.kind) {
    case "available":
      return { label: "有可用更新", action: "settings" };
    case "downloading": {
      const p = downloadPercent(state);
      return { label: p === null ? "正在下载更新" : `正在下载 ${p}%`, action: "settings" };
    }
    case "ready":
    case "installing":
      if (sessionRunning)
        return {
          label: "更新已就绪",
          action: "settings",
          notice: `更新 v${state.offer.version} 已就绪。请先停止正在运行的任务，再重新启动。`,
        };
      return { label: "安装更新", action: "install" };
    default:
      return null;
  }
}
