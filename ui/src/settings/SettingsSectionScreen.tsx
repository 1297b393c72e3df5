import { useQuery, useQueryClient } from "@tanstack/react-query";
import { Link } from "@tanstack/react-router";
import { Suspense, useMemo, useState, type ComponentType } from "react";
import { isDesktop } from "../bridge/install";
import { fileManagerLabel } from "../core/platform";
import { useInterface } from "../core/store/appStore";
import { useEngineConnection } from "../core/useEngineConnection";
import { revealPath } from "../native/shell";
import { toggleSidebar } from "../shell/components/sidebarState";
import { useWorkbench, useWorkbenchState } from "../workbench/context";
import { connectionLabels, displayName, isRemote } from "../workbench/labels";
import type { RecoveryProps, SettingsContext } from "./context";
import { dotClass, headerAction } from "./header";
import { Appearance } from "./general/Appearance";
import { sectionComponent } from "./registry";
import {
  GENERAL_NEEDS_WORKSPACE_TEXT,
  NEEDS_WORKSPACE_TEXT,
  NEEDS_WORKSPACE_TITLE,
  needsWorkspace,
  SETTINGS_DESCRIPTIONS,
  SETTINGS_LABELS,
  type SettingsSection,
} from "./sections";
import { buildSettingsContext, settingsScopeQuery } from "./settingsContext";
import { areaErrorToast } from "./toasts";

function SettingsHeader({ section, ctx }: { section: SettingsSection; ctx: SettingsContext | null }) {
  const workbench = useWorkbench();
  const workspace = ctx?.connection.workspace ?? null;
  const state = useWorkbenchState((s) => (workspace ? s.connectionById[workspace.id] : undefined));
  const reloadBusy = useWorkbenchState((s) => s.reloadBusy !== null);
  const status = state?.status ?? "idle";
  const labels = connectionLabels(workspace, state);
  const reloadable = workspace ? workbench.reloadMode(workspace) !== "unsupported" : false;
  const action = headerAction(workspace, status, reloadable);
  const canReveal = workspace !== null && isDesktop() && !isRemote(workspace) && workspace.path.trim() !== "";
  const reveal = () => {
    if (workspace) void revealPath(workspace.path).catch((e: unknown) => areaErrorToast(SETTINGS_LABELS[section], e));
  };
  return (
    <header className="sticky top-0 z-10 flex flex-wrap items-center gap-2 border-b border-[var(--border)] bg-[var(--bg)]/90 px-4 py-2 backdrop-blur">
      <button className="icon-btn" aria-label="切换侧边栏" onClick={toggleSidebar}>
        ☰
      </button>
      <div className="min-w-0 flex-1">
        <h1 className="truncate text-sm font-semibold">{SETTINGS_LABELS[section]}</h1>
        <p className="truncate text-xs text-[var(--muted)]">{SETTINGS_DESCRIPTIONS[section]}</p>
      </div>
      {workspace ? (
        <div className="flex min-w-0 items-center gap-1.5 text-xs" title={labels.detail} data-testid="settings-workspace">
          <span aria-hidden className={`h-2 w-2 shrink-0 rounded-full ${dotClass(status)}`} />
          <span className="max-w-48 truncate font-medium">{displayName(workspace)}</span>
          <span className="text-[var(--muted)]">{labels.short}</span>
        </div>
      ) : null}
      {action && workspace ? (
        <button
          className="btn"
          disabled={reloadBusy}
          onClick={() => {
            if (action.kind === "reload") void workbench.reloadWorkspaceEngine();
            else void workbench.testWorkspaceConnection(workspace.id);
          }}
        >
          {action.label}
        </button>
      ) : null}
      {canReveal ? (
        <button className="btn" onClick={reveal}>
          {fileManagerLabel("打开")}
        </button>
      ) : null}
      <Link to="/" className="btn">
        返回首页
      </Link>
      <button className="btn" onClick={() => void workbench.refreshWorkbench()}>
        刷新状态
      </button>
    </header>
  );
}

function NeedsWorkspace({ section }: { section: SettingsSection }) {
  return (
    <div role="status" className="mx-auto mt-10 max-w-md rounded-[10px] border border-[var(--border)] p-6 text-center">
      <h2 className="mb-2 text-base font-semibold">{NEEDS_WORKSPACE_TITLE}</h2>
      <p className="text-sm text-[var(--muted)]">{NEEDS_WORKSPACE_TEXT}</p>
      {section === "general" ? <p className="mt-2 text-sm text-[var(--muted)]">{GENERAL_NEEDS_WORKSPACE_TEXT}</p> : null}
    </div>
  );
}

function GeneralWithoutWorkspace() {
  // The look of the interface does not depend on a workspace.
  return (
    <div className="flex flex-col gap-8">
      <NeedsWorkspace section="general" />
      <div className="max-w-3xl">
        <Appearance />
      </div>
    </div>
  );
}

/** The settings context of the selected workspace, rebuilt when the workspace or its server changes. */
export function useSettingsContext(): SettingsContext | null {
  const connection = useEngineConnection();
  const qc = useQueryClient();
  const scope = useQuery(settingsScopeQuery(connection, qc));
  const scopeData = scope.data ?? null;
  const selected = useInterface((s) => s.selectedWorkspaceId);
  // Rebuilt only when what it points at changes: a new context on every render would make every section's
  // memoised work run again.
  const identity = connection
    ? JSON.stringify([connection.workspace, connection.baseUrl, connection.directory, connection.auth, scopeData])
    : null;
  const built = useMemo(
    () => (connection ? buildSettingsContext(connection, scopeData) : null),
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the identity covers both
    [identity],
  );
  const [kept, setKept] = useState<SettingsContext | null>(null);
  if (built && built !== kept) setKept(built);
  else if (!built && kept && kept.connection.workspace.id !== selected) setKept(null);
  return built ?? kept;
}

export function SettingsSectionScreen({ section }: { section: SettingsSection }) {
  const ctx = useSettingsContext();
  // Chosen once per section: the loaded code when the loader has it, so the first render does not suspend.
  const Section = useMemo(() => sectionComponent(section), [section]);
  let body;
  if (section === "recovery") {
    const Recovery = Section as ComponentType<RecoveryProps>;
    body = <Recovery ctx={ctx} />;
  } else if (!ctx && needsWorkspace(section)) {
    body = section === "general" ? <GeneralWithoutWorkspace /> : <NeedsWorkspace section={section} />;
  } else if (ctx) {
    // eslint-disable-next-line react-hooks/static-components -- one component per section, memoised above
    body = <Section key={ctx.connection.workspace.id} ctx={ctx} />;
  }
  return (
    <section data-section={section} className="flex min-h-full flex-col">
      <SettingsHeader section={section} ctx={ctx} />
      <div className="min-w-0 flex-1 p-6">
        <Suspense fallback={<p className="text-sm text-[var(--muted)]">正在加载…</p>}>{body}</Suspense>
      </div>
    </section>
  );
}

/** While a section's reads are still out (an engine that is only starting can take a while): its frame and a status. */
export function SettingsSectionPending({ section }: { section: SettingsSection }) {
  const ctx = useSettingsContext();
  return (
    <section data-section-pending={section} aria-busy="true" className="flex min-h-full flex-col">
      <SettingsHeader section={section} ctx={ctx} />
      <div className="min-w-0 flex-1 p-6">
        <p role="status" className="text-sm text-[var(--muted)]">
          正在读取设置…
        </p>
      </div>
    </section>
  );
}
