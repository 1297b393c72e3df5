import { useRef, useState } from "react";
import { isDesktop, isServedPage } from "../../bridge/install";
import { errorText } from "../../core/errorText";
import { engineInstall, nukeQuillionAndOpencodeConfigAndExit, resetOpencodeCache } from "../../native/commands";
import { appendLog, onInstallProgress } from "../../workbench/engineMissing";
import { areaErrorToast } from "../toasts";
import type { SectionProps } from "../context";
import { cacheRepairSummary, installLog, installOutcome, RESET_TEXT } from "./rules";

const nextFrame = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));

// Recovery works without a workspace, so nothing from the settings context is used.
export default function RecoverySection(_props: Partial<SectionProps>) {
  const desktop = isDesktop();
  return (
    <div className="space-y-6">
      {desktop ? <Maintenance /> : <p className="text-sm text-[var(--muted)]">安装引擎和修复缓存只能在桌面 host 运行时中执行。</p>}
      <DesktopReset />
    </div>
  );
}

function Maintenance() {
  const [installing, setInstalling] = useState(false);
  const [log, setLog] = useState("");
  const [installResult, setInstallResult] = useState<{ ok: boolean; text: string } | null>(null);
  const [repairing, setRepairing] = useState(false);
  const [summary, setSummary] = useState<string | null>(null);
  const streamed = useRef(false);

  async function install() {
    setInstalling(true);
    setInstallResult(null);
    setLog("");
    streamed.current = false;
    const off = onInstallProgress((progress) => {
      streamed.current = true;
      setLog((l) => appendLog(l, progress));
    });
    try {
      const result = await engineInstall();
      // A host that does not stream its progress still leaves the whole log in the answer.
      if (!streamed.current) setLog(installLog(result));
      setInstallResult(installOutcome(result));
    } catch (e) {
      setInstallResult({ ok: false, text: errorText(e) || "OpenCode 安装失败。" });
    } finally {
      off();
      setInstalling(false);
    }
  }

  async function repair() {
    setRepairing(true);
    setSummary(null);
    try {
      setSummary(cacheRepairSummary(await resetOpencodeCache()));
    } catch (e) {
      areaErrorToast("OpenCode 缓存", e);
    } finally {
      setRepairing(false);
    }
  }

  return (
    <div className="space-y-4">
      <h3 className="text-sm font-medium">桌面维护</h3>
      <div className="space-y-2">
        <button type="button" className="btn" disabled={installing} aria-busy={installing} onClick={() => void install()}>
          {installing ? "正在安装 OpenCode…" : "安装 OpenCode"}
        </button>
        {installing ? <progress className="block w-full" aria-label="安装进度" /> : null}
        {log ? (
          <pre
            role="log"
            aria-label="安装日志"
            className="max-h-64 overflow-auto rounded bg-black/5 p-2 font-mono text-xs whitespace-pre-wrap dark:bg-white/10"
          >
            {log}
          </pre>
        ) : null}
        {installResult ? (
          <p
            role={installResult.ok ? "status" : "alert"}
            className={installResult.ok ? "text-sm" : "text-sm whitespace-pre-wrap text-red-600 dark:text-red-400"}
          >
            {installResult.text}
          </p>
        ) : null}
      </div>
      <div className="space-y-2">
        <button type="button" className="btn" disabled={repairing} onClick={() => void repair()}>
          修复 OpenCode 缓存
        </button>
        {summary ? (
          <p role="status" aria-label="缓存修复结果" className="text-sm">
            {summary}
          </p>
        ) : null}
      </div>
    </div>
  );
}

function DesktopReset() {
  const [confirming, setConfirming] = useState(false);
  const [closing, setClosing] = useState(false);
  // A browser tab of `lanterna serve` is not the desktop app: wiping the host's state and stopping it from a
  // tab would take the server away from under every other tab.
  const available = isDesktop() && !isServedPage();

  async function reset() {
    setConfirming(false);
    try {
      window.localStorage.clear();
      // One frame so the cleared state is settled before the host removes the rest and exits.
      await nextFrame();
      setClosing(true);
      await nukeQuillionAndOpencodeConfigAndExit();
    } catch (e) {
      setClosing(false);
      areaErrorToast("桌面重置", e);
    }
  }

  if (closing) return <p role="status">{RESET_TEXT.closing}</p>;
  return (
    <div className="space-y-2">
      <h3 className="text-sm font-medium">{RESET_TEXT.title}</h3>
      {available ? (
        <>
          <button type="button" className="btn" onClick={() => setConfirming(true)}>
            {RESET_TEXT.title}
          </button>
          {confirming ? (
            <div role="alertdialog" aria-label={RESET_TEXT.title} className="space-y-2 rounded border border-red-500/40 p-3 text-sm">
              <p>{RESET_TEXT.confirm}</p>
              <div className="flex gap-2">
                <button type="button" className="btn btn-primary" onClick={() => void reset()}>
                  {RESET_TEXT.title}
                </button>
                <button type="button" className="btn" onClick={() => setConfirming(false)}>
                  取消
                </button>
              </div>
            </div>
          ) : null}
        </>
      ) : (
        <p className="text-sm text-[var(--muted)]">桌面状态只能在桌面应用中重置。</p>
      )}
    </div>
  );
}
