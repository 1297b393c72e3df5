import { lazy, Suspense, useContext, useState, type ReactNode } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";
import { isDesktop } from "../../bridge/install";
import { errorText } from "../../core/errorText";
import { useInterface } from "../../core/store/appStore";
import { configQuery } from "../../session/api/queries";
import { createEngineClient, unwrap } from "../../engine/client";
import {
  engineDoctor,
  engineInfo,
  sandboxCleanupQuillionContainers,
  sandboxDebugProbe,
  workspaceQuillionRead,
  workspaceQuillionWrite,
} from "../../native/commands";
import { chooseFile, revealPath } from "../../native/shell";
import type { WorkspaceQuillionConfig } from "../../native/types";
import { WorkbenchContext } from "../../workbench/context";
import type { WorkbenchState } from "../../workbench/controller";
import { hasNativeFolderDialog } from "../../workbench/hasFolderDialog";
import { DEFAULT_RELOAD_SETTINGS } from "../../workbench/reload";
import { areaErrorToast } from "../toasts";
import type { SectionProps, SettingsContext } from "../context";
import { TabBar } from "../TabBar";
import {
  autoReloadText,
  checkRawConfig,
  cleanupText,
  configPatch,
  defaultWorkspaceConfig,
  maskConfigSecrets,
  restoreConfigSecrets,
  doctorText,
  ENGINE_SOURCE_TEXT,
  exaText,
  probeText,
  rawConfigText,
  redactedResult,
  redactText,
  resumeText,
  startupLabel,
  workspaceConfigPath,
} from "./rules";

const JsonEditor = lazy(() => import("./JsonEditor"));

type Tab = "runtime" | "config" | "diagnostics";
const TABS: [Tab, string][] = [
  ["runtime", "运行时"],
  ["config", "配置"],
  ["diagnostics", "诊断"],
];

function Row({ label, hint, children }: { label: string; hint?: string; children: ReactNode }) {
  return (
    <div className="flex flex-wrap items-center justify-between gap-3 border-b border-[var(--border)] py-3">
      <div className="min-w-48">
        <div className="text-sm">{label}</div>
        {hint ? <div className="text-xs text-[var(--muted)]">{hint}</div> : null}
      </div>
      <div className="flex flex-wrap items-center gap-2">{children}</div>
    </div>
  );
}

function Choice({
  active,
  onClick,
  children,
  disabled,
}: {
  active: boolean;
  onClick: () => void;
  children: ReactNode;
  disabled?: boolean;
}) {
  return (
    <button type="button" className={active ? "btn btn-primary" : "btn"} aria-pressed={active} disabled={disabled} onClick={onClick}>
      {children}
    </button>
  );
}

function Status({ text }: { text: string | null }) {
  return text ? (
    <p role="status" className="mt-3 text-sm text-[var(--muted)]">
      {text}
    </p>
  ) : null;
}

export default function AdvancedSection({ ctx }: SectionProps) {
  const [tab, setTab] = useState<Tab>("runtime");
  return (
    <div className="space-y-4">
      <TabBar tabs={TABS} value={tab} onChange={setTab} label="高级" idPrefix="advanced" />
      <div role="tabpanel" id={`advanced-panel-${tab}`} aria-labelledby={`advanced-tab-${tab}`}>
        {tab === "runtime" ? <RuntimeTab ctx={ctx} /> : tab === "config" ? <ConfigTab ctx={ctx} /> : <DiagnosticsTab />}
      </div>
    </div>
  );
}

const noWorkbench = createStore<WorkbenchState | null>()(() => null);

function RuntimeTab({ ctx }: { ctx: SettingsContext }) {
  const [status, setStatus] = useState<string | null>(null);
  const [typing, setTyping] = useState(false);
  const [typedPath, setTypedPath] = useState("");
  const startup = useInterface((s) => s.startupPreference);
  const setStartup = useInterface((s) => s.setStartupPreference);
  const source = useInterface((s) => s.engineSource);
  const setSource = useInterface((s) => s.setEngineSource);
  const customPath = useInterface((s) => s.engineCustomBinPath);
  const setCustomPath = useInterface((s) => s.setEngineCustomBinPath);
  const runtime = useInterface((s) => s.engineRuntime);
  const setRuntime = useInterface((s) => s.setEngineRuntime);
  const exa = useInterface((s) => s.opencodeEnableExa);
  const setExa = useInterface((s) => s.setOpencodeEnableExa);
  const workbench = useContext(WorkbenchContext);
  const workspaceId = ctx.connection.workspace.id;
  const reloadBusy = useStore(workbench?.state ?? noWorkbench, (s) => (s?.reloadBusy ?? null) !== null);
  const reloadSettings = useStore(workbench?.state ?? noWorkbench, (s) => s?.reloadSettingsById[workspaceId]) ?? DEFAULT_RELOAD_SETTINGS;
  const mode = workbench?.reloadMode(ctx.connection.workspace) ?? "unsupported";
  const local = ctx.connection.workspace.workspaceType !== "remote";
  const canChooseFile = hasNativeFolderDialog();

  function applyCustom(path: string) {
    const file = path.trim();
    if (!file) return setStatus("请输入 OpenCode 二进制文件的完整路径。");
    setCustomPath(file);
    setSource("custom");
    setTyping(false);
    setStatus(ENGINE_SOURCE_TEXT.custom);
  }

  async function chooseCustom() {
    // A browser tab of `lanterna serve` has no file dialog: the path is typed instead.
    if (!canChooseFile) return setTyping(true);
    try {
      const picked = await chooseFile({ title: "选择 OpenCode 二进制文件" });
      if (picked) applyCustom(picked);
    } catch (e) {
      areaErrorToast("运行时", e);
    }
  }

  async function reloadNow() {
    if (!workbench) return;
    await workbench.reloadWorkspaceEngine();
  }

  async function toggleReload(kind: "auto" | "resume", on: boolean) {
    if (!workbench) return;
    const ok =
      kind === "auto" ? await workbench.setWorkspaceAutoReloadEnabled(on) : await workbench.setWorkspaceAutoReloadResumeEnabled(on);
    if (ok) setStatus(kind === "auto" ? autoReloadText(on) : resumeText(on));
  }

  return (
    <div>
      <Row label="启动偏好" hint={`当前：${startupLabel(startup)}`}>
        <Choice active={startup === "local"} onClick={() => setStartup("local")}>
          本地
        </Choice>
        <Choice active={startup === "server"} onClick={() => setStartup("server")}>
          远程
        </Choice>
        <Choice active={false} onClick={() => setStartup(null)}>
          清除
        </Choice>
      </Row>
      <Row label="OpenCode 引擎来源" hint={source === "custom" && customPath ? customPath : "下次启动引擎时生效。"}>
        <Choice
          active={source === "sidecar"}
          onClick={() => {
            setSource("sidecar");
            setStatus(ENGINE_SOURCE_TEXT.sidecar);
          }}
        >
          内置
        </Choice>
        <Choice
          active={source === "path"}
          onClick={() => {
            setSource("path");
            setStatus(ENGINE_SOURCE_TEXT.path);
          }}
        >
          PATH
        </Choice>
        <Choice active={source === "custom"} onClick={() => void chooseCustom()}>
          自定义
        </Choice>
        {customPath ? (
          <button
            type="button"
            className="btn"
            onClick={() => {
              setCustomPath("");
              if (source === "custom") setSource(isDesktop() ? "sidecar" : "path");
              setStatus("已清除自定义 OpenCode 二进制文件。");
            }}
          >
            清除自定义路径
          </button>
        ) : null}
      </Row>
      {typing ? (
        <form
          className="flex flex-wrap items-end gap-2 py-2"
          onSubmit={(e) => {
            e.preventDefault();
            applyCustom(typedPath);
          }}
        >
          <label className="flex min-w-64 flex-1 flex-col gap-1 text-xs">
            OpenCode 二进制文件路径
            <input
              className="input font-mono"
              value={typedPath}
              onChange={(e) => setTypedPath(e.target.value)}
              placeholder="/usr/local/bin/opencode"
            />
          </label>
          <button type="submit" className="btn">
            使用此文件
          </button>
        </form>
      ) : null}
      <Row label="引擎运行时" hint="下次启动引擎时生效。">
        <Choice active={runtime === "direct"} onClick={() => setRuntime("direct")}>
          Direct
        </Choice>
        <Choice active={runtime === "quillion-orchestrator"} onClick={() => setRuntime("quillion-orchestrator")}>
          Orchestrator
        </Choice>
      </Row>
      <Row label="Exa" hint="网页搜索，下次启动本地引擎时生效。">
        <input
          type="checkbox"
          aria-label="Exa"
          checked={exa}
          onChange={(e) => {
            setExa(e.target.checked);
            setStatus(exaText(e.target.checked));
          }}
        />
      </Row>
      <Row label="Workspace 重载" hint={mode === "unsupported" ? "当前 workspace 不支持重载。" : undefined}>
        <button type="button" className="btn" disabled={mode === "unsupported" || reloadBusy} onClick={() => void reloadNow()}>
          重载引擎
        </button>
      </Row>
      <Row label="自动重载" hint={local && isDesktop() ? "配置变更后自动重载引擎。" : "仅适用于桌面上的本地 workspace。"}>
        <input
          type="checkbox"
          aria-label="自动重载"
          disabled={!local || !isDesktop()}
          checked={reloadSettings.auto}
          onChange={(e) => void toggleReload("auto", e.target.checked)}
        />
      </Row>
      <Row label="重载后恢复" hint="自动重载后继续被中断的会话。">
        <input
          type="checkbox"
          aria-label="重载后恢复"
          disabled={!local || !isDesktop() || !reloadSettings.auto}
          checked={reloadSettings.resume}
          onChange={(e) => void toggleReload("resume", e.target.checked)}
        />
      </Row>
      <Status text={status} />
    </div>
  );
}

function ConfigTab({ ctx }: { ctx: SettingsContext }) {
  return (
    <div className="space-y-6">
      <WorkspaceFile ctx={ctx} />
      <RawConfig ctx={ctx} />
    </div>
  );
}

function WorkspaceFile({ ctx }: { ctx: SettingsContext }) {
  const workspace = ctx.connection.workspace;
  const local = workspace.workspaceType !== "remote" && workspace.path.trim() !== "";
  const path = local ? workspaceConfigPath(workspace.path) : null;
  const [status, setStatus] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const file = useQuery({
    queryKey: ["settings", "advanced", "workspace-file", workspace.path],
    enabled: local && isDesktop(),
    staleTime: 0,
    queryFn: (): Promise<WorkspaceQuillionConfig> => workspaceQuillionRead(workspace.path),
  });

  if (!local) return <p className="text-sm text-[var(--muted)]">远程 workspace 没有本地 workspace 配置文件。</p>;

  async function reset() {
    setConfirming(false);
    try {
      const next = defaultWorkspaceConfig(file.data ?? null, workspace, Date.now());
      const written = await workspaceQuillionWrite(workspace.path, next);
      if (!written.ok) throw new Error(written.stderr || written.stdout || "写入本地 workspace 配置失败。");
      setStatus("本地 workspace 配置已重置为默认值。");
      await file.refetch();
    } catch (e) {
      areaErrorToast("工作区配置文件", e);
    }
  }

  return (
    <div className="space-y-2">
      <h3 className="text-sm font-medium">本地 workspace 配置</h3>
      <p className="font-mono text-xs break-all text-[var(--muted)]">{path}</p>
      <div className="flex flex-wrap gap-2">
        <button type="button" className="btn" onClick={() => void file.refetch()} disabled={!isDesktop()}>
          重新加载
        </button>
        <button
          type="button"
          className="btn"
          disabled={!isDesktop()}
          onClick={() => void revealPath(path ?? workspace.path).catch((e: unknown) => areaErrorToast("工作区配置文件", e))}
        >
          在文件管理器中显示
        </button>
        <button type="button" className="btn" disabled={!isDesktop()} onClick={() => setConfirming(true)}>
          重置为默认值
        </button>
      </div>
      {confirming ? (
        <div
          role="alertdialog"
          aria-label="重置本地 workspace 配置"
          className="space-y-2 rounded border border-[var(--border)] p-3 text-sm"
        >
          <p>授权文件夹将只保留 workspace 根目录，重载设置将被清除。</p>
          <div className="flex gap-2">
            <button type="button" className="btn btn-primary" onClick={() => void reset()}>
              确认重置
            </button>
            <button type="button" className="btn" onClick={() => setConfirming(false)}>
              取消
            </button>
          </div>
        </div>
      ) : null}
      {!isDesktop() ? <p className="text-sm text-[var(--muted)]">本地 workspace 配置只能在桌面 host 运行时中读取和修改。</p> : null}
      {file.isError ? <p role="alert">{errorText(file.error)}</p> : null}
      {file.data ? (
        <pre
          aria-label="本地 workspace 配置内容"
          className="max-h-64 overflow-auto rounded bg-black/5 p-2 font-mono text-xs dark:bg-white/10"
        >
          {JSON.stringify(file.data, null, 2)}
        </pre>
      ) : null}
      <Status text={status} />
    </div>
  );
}

function RawConfig({ ctx }: { ctx: SettingsContext }) {
  const qc = useQueryClient();
  const config = useQuery(configQuery(ctx.connection));
  const [draft, setDraft] = useState<string | null>(null);
  const [status, setStatus] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const markReload = useInterface((s) => s.markReloadRequired);
  // Credentials show masked; an untouched mask is put back to the stored value before anything is saved.
  const stored = config.data ? checkRawConfig(rawConfigText(config.data)) : null;
  const original = stored?.ok ? stored.value : {};
  const loaded = config.data ? rawConfigText(maskConfigSecrets(config.data)) : null;
  const text = draft ?? loaded ?? "";
  const check = draft === null ? null : checkRawConfig(draft);

  async function save() {
    if (!check || !check.ok) return;
    setSaving(true);
    try {
      if (ctx.server && ctx.scope) {
        // Through the workspace's server: only the edited members go into the project's engine configuration
        // file (its comments kept, a file that does not parse refused), and the engine reloads to read it.
        const patch = configPatch(original, restoreConfigSecrets(check.value, original) as Record<string, unknown>);
        if (Object.keys(patch).length > 0) {
          await ctx.server.patchConfig(ctx.scope.workspaceId, { opencode: patch });
          markReload("config", { type: "config", name: "opencode.json" });
        }
      } else {
        const config = restoreConfigSecrets(check.value, original) as Record<string, unknown>;
        unwrap(await createEngineClient(ctx.connection).config.update({ config }));
      }
      setStatus("原始配置已更新。");
      setDraft(null);
      await qc.invalidateQueries({ queryKey: configQuery(ctx.connection).queryKey });
    } catch (e) {
      // The typed text stays in the editor so nothing is lost.
      areaErrorToast("原始配置", e);
    } finally {
      setSaving(false);
    }
  }

  return (
    <div className="space-y-2">
      <h3 className="text-sm font-medium">原始引擎配置</h3>
      {config.isError ? (
        // A configuration the engine cannot read is shown with its error and never written over from here.
        <p role="alert" className="text-sm">
          无法读取引擎配置：{redactText(errorText(config.error))}
        </p>
      ) : config.isPending ? (
        <p className="text-sm text-[var(--muted)]">正在加载引擎配置…</p>
      ) : (
        <>
          <Suspense fallback={<p className="text-sm text-[var(--muted)]">正在加载编辑器…</p>}>
            <JsonEditor label="原始引擎配置" value={text} onChange={(t) => setDraft(t === loaded ? null : t)} />
          </Suspense>
          {check && !check.ok ? (
            <p role="alert" className="text-sm text-red-600 dark:text-red-400">
              {check.error}
            </p>
          ) : null}
          <div className="flex gap-2">
            <button type="button" className="btn btn-primary" disabled={!check?.ok || saving} onClick={() => void save()}>
              保存原始配置
            </button>
            <button type="button" className="btn" disabled={draft === null || saving} onClick={() => setDraft(null)}>
              放弃修改
            </button>
          </div>
        </>
      )}
      <Status text={status} />
    </div>
  );
}

type Diagnostic = { title: string; text: string; json: string };

function DiagnosticsTab() {
  const desktop = isDesktop();
  const engine = useQuery({ queryKey: ["settings", "advanced", "engine-info"], enabled: desktop, staleTime: 0, queryFn: engineInfo });
  const [result, setResult] = useState<Diagnostic | null>(null);
  const [busy, setBusy] = useState<string | null>(null);

  if (!desktop) return <p className="text-sm text-[var(--muted)]">引擎和 sandbox 诊断只能在桌面 host 运行时中执行。</p>;

  async function run(title: string, action: () => Promise<unknown>, text: (value: never) => string) {
    setBusy(title);
    try {
      const value = await action();
      setResult({ title, text: text(value as never), json: redactedResult(value) });
    } catch (e) {
      areaErrorToast("诊断", e);
    } finally {
      setBusy(null);
    }
  }

  const info = engine.data;
  return (
    <div className="space-y-3">
      <h3 className="text-sm font-medium">引擎状态</h3>
      {engine.isError ? <p role="alert">{errorText(engine.error)}</p> : null}
      {info ? (
        <dl className="grid grid-cols-[max-content_1fr] gap-x-4 gap-y-1 text-sm">
          <dt>状态</dt>
          <dd>{info.running ? "运行中" : "未运行"}</dd>
          <dt>运行时</dt>
          <dd>{info.runtime ?? "—"}</dd>
          <dt>地址</dt>
          <dd className="font-mono text-xs">{info.baseUrl ?? "—"}</dd>
          <dt>目录</dt>
          <dd className="font-mono text-xs break-all">{info.projectDir ?? "—"}</dd>
        </dl>
      ) : null}
      {info ? (
        <div className="grid gap-2 md:grid-cols-2">
          <LogBlock label="最近的标准输出" text={info.lastStdout} />
          <LogBlock label="最近的标准错误" text={info.lastStderr} />
        </div>
      ) : null}
      <div className="flex flex-wrap gap-2">
        <button type="button" className="btn" disabled={busy !== null} onClick={() => void engine.refetch()}>
          刷新引擎状态
        </button>
        <button
          type="button"
          className="btn"
          disabled={busy !== null}
          onClick={() => void run("运行引擎诊断", () => engineDoctor(), doctorText)}
        >
          运行引擎诊断
        </button>
        <button
          type="button"
          className="btn"
          disabled={busy !== null}
          onClick={() => void run("删除 Lanterna Docker 容器", sandboxCleanupQuillionContainers, cleanupText)}
        >
          删除 Lanterna Docker 容器
        </button>
        <button
          type="button"
          className="btn"
          disabled={busy !== null}
          onClick={() => void run("Sandbox 探测", sandboxDebugProbe, probeText)}
        >
          Sandbox 探测
        </button>
      </div>
      {busy ? <p className="text-sm text-[var(--muted)]">正在执行：{busy}…</p> : null}
      {result ? (
        <div className="space-y-1">
          <p role="status" className="text-sm">
            {result.text}
          </p>
          <pre
            aria-label={`${result.title}结果`}
            className="max-h-80 overflow-auto rounded bg-black/5 p-2 font-mono text-xs dark:bg-white/10"
          >
            {result.json}
          </pre>
        </div>
      ) : null}
    </div>
  );
}

function LogBlock({ label, text }: { label: string; text: string | null | undefined }) {
  return (
    <div>
      <div className="text-xs text-[var(--muted)]">{label}</div>
      <pre
        aria-label={label}
        className="max-h-48 overflow-auto rounded bg-black/5 p-2 font-mono text-xs whitespace-pre-wrap dark:bg-white/10"
      >
        {text ? redactText(text) : "（无）"}
      </pre>
    </div>
  );
}
