import { useContext, useState } from "react";
import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";
import { engineDoctor, engineInstall } from "../native/commands";
import { chooseFile } from "../native/shell";
import { interfaceStore, useInterface } from "../core/store/appStore";
import { errorText } from "../core/errorText";
import { WorkbenchContext } from "./context";
import type { WorkbenchState } from "./controller";
import { appendLog, INSTALL_STEPS, installFailure, isEngineMissing, onInstallProgress, type InstallStep } from "./engineMissing";
import { hasNativeFolderDialog } from "./hasFolderDialog";

export const ENGINE_MISSING_TEXT = {
  title: "未找到 OpenCode 引擎",
  reason: "这台电脑上没有找到运行工作区所需的 OpenCode 引擎（opencode）。可以在这里安装它，或选择已有的引擎文件。",
  install: "安装引擎",
  installing: "正在安装…",
  choose: "选择引擎文件…",
  pathLabel: "引擎文件路径",
  usePath: "使用此文件",
  connecting: "正在连接工作区…",
  details: "详细信息",
  log: "安装日志",
  progress: "安装进度",
  notAnEngine: "这个文件不能作为 OpenCode 引擎运行",
  emptyPath: "请输入引擎文件的完整路径。",
} as const;

type Phase = "idle" | "installing" | "connecting";

const noWorkbench = createStore<WorkbenchState | null>()(() => null);

/** The missing-engine message of a workspace's failed start, or null. Safe outside the workbench. */
export function useMissingEngine(workspaceId: string | null): string | null {
  const workbench = useContext(WorkbenchContext);
  return useStore(workbench?.state ?? noWorkbench, (s) => {
    const state = workspaceId ? s?.connectionById[workspaceId] : undefined;
    return state?.status === "error" && isEngineMissing(state.message) ? (state.message ?? "") : null;
  });
}

/**
 * Why the workspace cannot start and the two ways out: install the engine here (its log shown as npm runs), or
 * point at an engine file. Either way the workspace connects again at once, without a reload.
 */
export function EngineMissingPanel({ workspaceId, message }: { workspaceId: string; message: string }) {
  const workbench = useContext(WorkbenchContext);
  const [phase, setPhase] = useState<Phase>("idle");
  const [step, setStep] = useState<InstallStep | null>(null);
  const [log, setLog] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [typing, setTyping] = useState(false);
  const [path, setPath] = useState("");
  const busy = phase !== "idle";

  async function connect() {
    setPhase("connecting");
    setStep((s) => (s ? "connect" : s));
    const ok = (await workbench?.selectWorkspace(workspaceId, { navigate: false })) ?? false;
    // Connected: the panel goes with the error. Otherwise the workspace's new error says why.
    if (!ok) setPhase("idle");
  }

  async function install() {
    setError(null);
    setLog("");
    setStep("download");
    setPhase("installing");
    const off = onInstallProgress((progress) => {
      if (progress.kind === "place") setStep("place");
      setLog((l) => appendLog(l, progress));
    });
    try {
      const result = await engineInstall();
      if (!result.ok) {
        setError(`安装失败：${installFailure(result.stderr, result.stdout)}`);
        setPhase("idle");
        return;
      }
      const prefs = interfaceStore().getState();
      // An engine file chosen earlier would still come first; the installed one is found where the app looks.
      if (prefs.engineSource === "custom") prefs.setEngineSource("path");
    } catch (e) {
      setError(`安装失败：${errorText(e)}`);
      setPhase("idle");
      return;
    } finally {
      off();
    }
    await connect();
  }

  async function applyFile(chosen: string) {
    const file = chosen.trim();
    if (!file) return setError(ENGINE_MISSING_TEXT.emptyPath);
    setError(null);
    setPhase("connecting");
    try {
      const doctor = await engineDoctor({ opencodeBinPath: file });
      if (!doctor.found || !doctor.supportsServe) {
        setError(`${ENGINE_MISSING_TEXT.notAnEngine}：${file}`);
        setPhase("idle");
        return;
      }
      const prefs = interfaceStore().getState();
      prefs.setEngineCustomBinPath(doctor.resolvedPath ?? file);
      prefs.setEngineSource("custom");
    } catch (e) {
      setError(`${ENGINE_MISSING_TEXT.notAnEngine}：${errorText(e)}`);
      setPhase("idle");
      return;
    }
    setStep(null);
    await connect();
  }

  async function choose() {
    // The window has a file dialog; a browser tab of `lanterna serve` takes a typed path.
    if (!hasNativeFolderDialog()) return setTyping(true);
    const picked = await chooseFile({ title: ENGINE_MISSING_TEXT.choose }).catch(() => null);
    if (picked) await applyFile(picked);
  }

  const stepIndex = step ? INSTALL_STEPS.findIndex((s) => s.step === step) : -1;
  return (
    <section
      role="region"
      aria-label={ENGINE_MISSING_TEXT.title}
      className="space-y-3 rounded-md border border-red-500/40 bg-red-50 px-3 py-3 text-sm text-red-950 dark:bg-red-950 dark:text-red-50"
    >
      <div>
        <h2 className="font-medium">{ENGINE_MISSING_TEXT.title}</h2>
        <p className="mt-1">{ENGINE_MISSING_TEXT.reason}</p>
      </div>
      <div className="flex flex-wrap gap-2">
        <button type="button" className="btn btn-primary" disabled={busy} onClick={() => void install()}>
          {phase === "installing" ? ENGINE_MISSING_TEXT.installing : ENGINE_MISSING_TEXT.install}
        </button>
        <button type="button" className="btn" disabled={busy} onClick={() => void choose()}>
          {ENGINE_MISSING_TEXT.choose}
        </button>
      </div>
      {typing ? (
        <form
          className="flex flex-wrap items-end gap-2"
          onSubmit={(e) => {
            e.preventDefault();
            void applyFile(path);
          }}
        >
          <label className="flex min-w-64 flex-1 flex-col gap-1 text-xs">
            {ENGINE_MISSING_TEXT.pathLabel}
            <input
              className="input font-mono"
              value={path}
              placeholder="/usr/local/bin/opencode"
              disabled={busy}
              onChange={(e) => setPath(e.target.value)}
            />
          </label>
          <button type="submit" className="btn" disabled={busy}>
            {ENGINE_MISSING_TEXT.usePath}
          </button>
        </form>
      ) : null}
      {step ? (
        <div className="space-y-1">
          <progress className="w-full" aria-label={ENGINE_MISSING_TEXT.progress} max={INSTALL_STEPS.length} value={stepIndex} />
          <ol className="flex flex-wrap gap-3 text-xs">
            {INSTALL_STEPS.map((s, i) => (
              <li
                key={s.step}
                aria-current={i === stepIndex ? "step" : undefined}
                className={i <= stepIndex ? "font-medium" : "opacity-60"}
              >
                {i + 1}. {s.label}
              </li>
            ))}
          </ol>
        </div>
      ) : null}
      {phase === "connecting" ? <p role="status">{ENGINE_MISSING_TEXT.connecting}</p> : null}
      {log ? (
        <pre
          role="log"
          aria-label={ENGINE_MISSING_TEXT.log}
          className="max-h-48 overflow-auto rounded bg-black/5 p-2 font-mono text-xs whitespace-pre-wrap dark:bg-white/10"
        >
          {log}
        </pre>
      ) : null}
      {error ? <p role="alert">{error}</p> : null}
      <details className="text-xs">
        <summary className="cursor-pointer">{ENGINE_MISSING_TEXT.details}</summary>
        <pre className="mt-1 font-mono whitespace-pre-wrap">{message}</pre>
      </details>
    </section>
  );
}

/**
 * On the session screen: a workspace whose start found no engine, with the ways out. A failed start leaves the
 * selection where it was, so the selected workspace comes first, then any other that found none.
 */
export function EngineMissingNotice() {
  const selectedId = useInterface((s) => s.selectedWorkspaceId);
  const workbench = useContext(WorkbenchContext);
  const found = useStore(workbench?.state ?? noWorkbench, (s) => {
    const missing = Object.entries(s?.connectionById ?? {}).filter(([, c]) => c.status === "error" && isEngineMissing(c.message));
    const pick = missing.find(([id]) => id === selectedId) ?? missing[0];
    return pick ? `${pick[0]}\u0000${pick[1].message ?? ""}` : null;
  });
  if (found === null) return null;
  const [workspaceId, message] = found.split("\u0000");
  return <EngineMissingPanel key={workspaceId} workspaceId={workspaceId} message={message} />;
}
