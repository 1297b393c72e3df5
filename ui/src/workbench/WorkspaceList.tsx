import * as DropdownMenu from "@radix-ui/react-dropdown-menu";
import { useQuery } from "@tanstack/react-query";
import { Link, useNavigate, useRouterState } from "@tanstack/react-router";
import { useMemo, useRef, useState, type ReactNode } from "react";
import { useStore } from "zustand";
import { isDesktop } from "../bridge/install";
import { resolveEngineConnection } from "../engine/connection";
import { revealPath } from "../native/shell";
import type { WorkspaceInfo } from "../native/types";
import { useInterface } from "../core/store/appStore";
import { openDialog } from "../core/dialogs";
import { fileManagerLabel } from "../core/platform";
import { sessionsQuery, workspacesQuery } from "../core/queries";
import { useReadyEngineInfo } from "../core/useEngineConnection";
import { localKeyValue } from "../core/storage";
import { shortenText } from "../core/text";
import { toast } from "../core/toasts";
import { useWorkbench, useWorkbenchState } from "./context";
import { createDialogStore, openRemoteEditor, openSandboxCreateDialog, openWorkspaceDialog } from "./dialogState";
import { sandboxProgressStore } from "./sandbox";
import { SandboxProgressPanel } from "./SandboxProgress";
import { ENGINE_MISSING_TEXT, useMissingEngine } from "./EngineMissing";
import { hasNativeFolderDialog } from "./hasFolderDialog";
import { AlertIcon, BoxIcon, ChevronsIcon, FolderIcon, FolderOpenIcon, GlobeIcon, MoreIcon, PlusIcon, SpinnerIcon } from "./icons";
import { connectionLabels, displayName, isRecoverable, isRemote, testActionLabel, workspaceKind } from "./labels";
import { effectiveConnection } from "./selection";
import { rowMark, visibleSessions } from "./sessionRows";
import { NO_CONNECTION, openSessionId } from "./routes";
import { readSessionSnapshot, type SnapshotSession } from "../core/sessionSnapshot";

const MENU =
  "z-50 min-w-44 rounded-[6px] border border-[var(--border)] bg-[var(--panel)] p-1 text-sm shadow-lg motion-safe:transition-opacity";
const ITEM =
  "flex cursor-default items-center rounded px-2 py-1.5 outline-none select-none data-[disabled]:opacity-50 data-[highlighted]:bg-[var(--hover)]";
const DANGER_ITEM = `${ITEM} text-red-600 dark:text-red-400`;

function Menu(props: {
  label: string;
  children: ReactNode;
  triggerRef: React.RefObject<HTMLButtonElement | null>;
  /** Rows keep their menu button out of sight until hovered or focused. */
  quiet?: boolean;
}) {
  const { label, children, triggerRef } = props;
  return (
    <DropdownMenu.Root>
      <DropdownMenu.Trigger asChild>
        <button
          ref={triggerRef}
          className={`icon-btn ${props.quiet ? "opacity-0" : "opacity-60"} group-hover:opacity-100 focus-visible:opacity-100 data-[state=open]:opacity-100`}
          aria-label={label}
        >
          <MoreIcon />
        </button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content className={MENU} align="start" sideOffset={4}>
          {children}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}

function WorkspaceIcon({ workspace, open }: { workspace: WorkspaceInfo; open: boolean }) {
  const kind = workspaceKind(workspace);
  if (kind === "sandbox") return <BoxIcon />;
  if (kind === "remote") return <GlobeIcon />;
  return open ? <FolderOpenIcon /> : <FolderIcon />;
}

/** What a row reads of a session: the engine's own, or the list kept from the last run. */
type RowSession = Pick<SnapshotSession, "id" | "title"> & { parentID?: string | null };

function SessionRow(props: { session: RowSession; openId: string | null; marked: ReturnType<typeof rowMark> }) {
  const navigate = useNavigate();
  const triggerRef = useRef<HTMLButtonElement>(null);
  const { session } = props;
  return (
    <li className="group flex items-center">
      <Link
        to="/session/$sessionId"
        params={{ sessionId: session.id }}
        aria-current={props.openId === session.id ? "page" : undefined}
        className="flex min-w-0 flex-1 items-center gap-1.5 rounded px-2 py-1 text-xs hover:bg-[var(--hover)] aria-[current=page]:bg-[var(--hover)] aria-[current=page]:font-medium"
      >
        <span className="truncate">{shortenText(session.title || "会话", 40)}</span>
        {props.marked === "spinner" ? (
          <span aria-label="运行中" className="shrink-0">
            <SpinnerIcon />
          </span>
        ) : props.marked === "error" ? (
          <span aria-label="出错" className="shrink-0">
            <AlertIcon />
          </span>
        ) : props.marked === "child-running" ? (
          <span aria-label="子会话运行中" className="h-1.5 w-1.5 shrink-0 rounded-full bg-[var(--accent)]" />
        ) : null}
      </Link>
      <Menu label="会话操作" triggerRef={triggerRef} quiet>
        <DropdownMenu.Item
          className={ITEM}
          onSelect={() => void navigate({ to: "/session/$sessionId", params: { sessionId: session.id } })}
        >
          打开会话
        </DropdownMenu.Item>
        <DropdownMenu.Item className={ITEM} onSelect={() => openDialog("rename-session", session.id, triggerRef.current)}>
          重命名
        </DropdownMenu.Item>
        <DropdownMenu.Item className={DANGER_ITEM} onSelect={() => openDialog("delete-session", session.id, triggerRef.current)}>
          删除
        </DropdownMenu.Item>
      </Menu>
    </li>
  );
}

/** The list kept from the last run, read once while the engine's own list is not there. */
function useSessionSnapshot(workspaceId: string, wanted: boolean): SnapshotSession[] | null {
  return useMemo(() => (wanted ? readSessionSnapshot(localKeyValue, workspaceId) : null), [workspaceId, wanted]);
}

function SessionRows(props: { workspace: WorkspaceInfo; sessions: readonly RowSession[]; openId: string | null }) {
  const { workspace, sessions, openId } = props;
  const selectedId = useInterface((s) => s.selectedWorkspaceId);
  const statusById = useInterface((s) => s.sessionStatusById);
  const [showAll, setShowAll] = useState(false);
  const { rows, hidden } = visibleSessions(sessions, { showAll, openSessionId: openId });
  // Run statuses belong to the selected workspace only.
  const statuses = workspace.id === selectedId ? statusById : {};
  return (
    <>
      <ul className="ml-3 border-l border-[var(--border)] pl-1">
        {rows.map((s) => (
          <SessionRow key={s.id} session={s} openId={openId} marked={rowMark(s, sessions, statuses)} />
        ))}
      </ul>
      {hidden > 0 || showAll ? (
        <button className="ml-4 px-2 py-0.5 text-xs text-[var(--muted)] hover:underline" onClick={() => setShowAll(!showAll)}>
          {showAll ? "收起" : "展示更多"}
        </button>
      ) : null}
    </>
  );
}

function WorkspaceSessions(props: {
  workspace: WorkspaceInfo;
  openId: string | null;
  connected: boolean;
  missingEngine: string | null;
  onResolve: () => void;
  sessions: { data?: RowSession[]; error: Error | null };
  snapshot: SnapshotSession[] | null;
}) {
  const { workspace, openId, sessions, snapshot } = props;
  const error = sessions.error ? <p className="px-2 py-1 text-xs text-red-600">{sessions.error.message}</p> : null;
  if (sessions.data && !error) {
    if (sessions.data.length === 0) return <p className="px-2 py-1 text-xs text-[var(--muted)]">还没有会话</p>;
    return <SessionRows workspace={workspace} sessions={sessions.data} openId={openId} />;
  }
  // Until the engine answers, last run's list stands in (the group header shows it is being refreshed).
  if (snapshot) {
    return (
      <>
        {error}
        <SessionRows workspace={workspace} sessions={snapshot} openId={openId} />
      </>
    );
  }
  if (props.missingEngine !== null)
    return (
      <div className="px-2 py-1 text-xs">
        <p className="text-red-600 dark:text-red-400">{ENGINE_MISSING_TEXT.title}</p>
        <button type="button" className="text-[var(--accent)] hover:underline" onClick={() => void props.onResolve()}>
          {ENGINE_MISSING_TEXT.install}或{ENGINE_MISSING_TEXT.choose.replace("…", "")}
        </button>
      </div>
    );
  if (!props.connected) return <p className="px-2 py-1 text-xs text-[var(--muted)]">运行时未连接</p>;
  return error;
}

function WorkspaceGroup(props: { workspace: WorkspaceInfo; expanded: boolean; onToggle: () => void; openId: string | null }) {
  const { workspace } = props;
  const workbench = useWorkbench();
  const navigate = useNavigate();
  const triggerRef = useRef<HTMLButtonElement>(null);
  const selectedId = useInterface((s) => s.selectedWorkspaceId);
  const openShare = useInterface((s) => s.openWorkspaceShareDialog);
  const stored = useWorkbenchState((s) => s.connectionById[workspace.id]);
  const missingEngine = useMissingEngine(workspace.id);
  const workspaces = useQuery(workspacesQuery());
  const engine = useReadyEngineInfo();
  const connection = resolveEngineConnection(workspaces.data, engine.data, workspace.id);
  const sessions = useQuery({ ...sessionsQuery(connection ?? NO_CONNECTION), enabled: connection !== null && props.expanded });
  const state = effectiveConnection(workspace, workspaces.data, engine.data, stored);
  const snapshot = useSessionSnapshot(workspace.id, props.expanded && !sessions.data);
  const sessionsLoading = sessions.isFetching || (snapshot !== null && !sessions.isError && state?.status !== "error");
  const labels = connectionLabels(workspace, state);
  const name = displayName(workspace);
  const selected = workspace.id === selectedId;
  const remote = isRemote(workspace);

  const reveal = () => void revealPath(workspace.path).catch((e: unknown) => toast.error(e instanceof Error ? e.message : String(e)));

  return (
    <li>
      <div className="group flex items-center gap-0.5">
        <button
          className="nav-item min-w-0 flex-1"
          data-selected={selected || undefined}
          aria-expanded={props.expanded}
          title={`${labels.title}：${labels.detail}`}
          onClick={() => {
            if (!props.expanded) props.onToggle();
            void workbench.selectWorkspace(workspace.id);
          }}
        >
          <span className="shrink-0 text-[var(--muted)]">
            <WorkspaceIcon workspace={workspace} open={props.expanded} />
          </span>
          <span className="truncate">{name}</span>
          {sessionsLoading ? (
            <span className="shrink-0 text-[var(--muted)]" aria-label="正在加载会话">
              <SpinnerIcon />
            </span>
          ) : null}
          <span
            aria-label={labels.short}
            className={`ml-auto h-1.5 w-1.5 shrink-0 rounded-full ${
              state?.status === "connected"
                ? "bg-emerald-500"
                : state?.status === "error"
                  ? "bg-red-500"
                  : state?.status === "connecting"
                    ? "bg-amber-500"
                    : "bg-transparent"
            }`}
          />
        </button>
        <Menu label={`${name} 操作`} triggerRef={triggerRef}>
          <DropdownMenu.Label className="max-w-64 px-2 pt-1 pb-1.5 text-xs">
            <span className="block font-medium">{labels.title}</span>
            <span className="block text-[var(--muted)]">{labels.detail}</span>
          </DropdownMenu.Label>
          <DropdownMenu.Separator className="my-1 h-px bg-[var(--border)]" />
          <DropdownMenu.Item
            className={ITEM}
            onSelect={() => {
              void workbench.selectWorkspace(workspace.id, { navigate: false }).then((ok) => {
                if (ok) void navigate({ to: "/session" });
              });
            }}
          >
            新建线程
          </DropdownMenu.Item>
          <DropdownMenu.Item className={ITEM} onSelect={() => openWorkspaceDialog("rename-workspace", workspace.id, triggerRef.current)}>
            编辑名称
          </DropdownMenu.Item>
          <DropdownMenu.Item className={ITEM} onSelect={() => openShare(workspace.id)}>
            共享工作区
          </DropdownMenu.Item>
          {!remote && workspace.path && isDesktop() ? (
            <DropdownMenu.Item className={ITEM} onSelect={reveal}>
              {fileManagerLabel("显示")}
            </DropdownMenu.Item>
          ) : null}
          {remote ? (
            <>
              {isRecoverable(workspace, state) ? (
                <DropdownMenu.Item className={ITEM} onSelect={() => void workbench.recoverWorkspace(workspace.id)}>
                  恢复连接
                </DropdownMenu.Item>
              ) : null}
              {workspace.sandboxContainerName && isDesktop() ? (
                <DropdownMenu.Item
                  className={ITEM}
                  disabled={state?.status === "connecting"}
                  onSelect={() => void workbench.stopSandboxWorkspace(workspace.id)}
                >
                  停止沙盒
                </DropdownMenu.Item>
              ) : null}
              <DropdownMenu.Item
                className={ITEM}
                disabled={state?.status === "connecting"}
                onSelect={() => void workbench.testWorkspaceConnection(workspace.id)}
              >
                {testActionLabel(state)}
              </DropdownMenu.Item>
              <DropdownMenu.Item
                className={ITEM}
                disabled={state?.status === "connecting"}
                onSelect={() =>
                  openRemoteEditor(
                    workspace.id,
                    {
                      quillionHostUrl: workspace.quillionHostUrl || workspace.baseUrl || "",
                      directory: workspace.directory || workspace.path || "",
                      displayName: workspace.displayName || "",
                    },
                    triggerRef.current,
                  )
                }
              >
                编辑连接
              </DropdownMenu.Item>
            </>
          ) : null}
          <DropdownMenu.Separator className="my-1 h-px bg-[var(--border)]" />
          <DropdownMenu.Item
            className={DANGER_ITEM}
            onSelect={() => openWorkspaceDialog("remove-workspace", workspace.id, triggerRef.current)}
          >
            移除工作区
          </DropdownMenu.Item>
        </Menu>
      </div>
      {props.expanded ? (
        <WorkspaceSessions
          workspace={workspace}
          openId={props.openId}
          connected={connection !== null}
          missingEngine={missingEngine}
          // The ways out are on the session screen.
          onResolve={() => void navigate({ to: "/session" })}
          sessions={{ data: sessions.data, error: sessions.error }}
          snapshot={snapshot}
        />
      ) : null}
    </li>
  );
}

/** The workspace part of the sidebar: one group per workspace with its sessions. */
export function WorkspaceList() {
  const workbench = useWorkbench();
  const workspaces = useQuery(workspacesQuery());
  const selectedId = useInterface((s) => s.selectedWorkspaceId);
  const switching = useWorkbenchState((s) => s.activatingWorkspaceId !== null);
  const busyLabel = useWorkbenchState((s) => s.busy?.label ?? null);
  const sandboxKind = useStore(sandboxProgressStore, (s) => s.record?.kind ?? null);
  // A sandbox being created shows its stages in the dialog while that is open.
  const creatingInDialog = useStore(createDialogStore, (s) => s.open && s.sandbox) && sandboxKind === "create";
  const pathname = useRouterState({ select: (s) => s.location.pathname });
  const openId = openSessionId(pathname);
  // Groups start expanded for the selected workspace only; later toggles are the person's.
  const [expanded, setExpanded] = useState<Record<string, boolean>>({});
  const createRef = useRef<HTMLButtonElement>(null);
  const sandboxRef = useRef<HTMLButtonElement>(null);
  const list = workspaces.data?.workspaces ?? [];
  const isExpanded = (id: string) => expanded[id] ?? id === selectedId;
  const allOpen = list.length > 0 && list.every((w) => isExpanded(w.id));

  const create = () => {
    if (hasNativeFolderDialog()) void workbench.createLocalWorkspace();
    else openWorkspaceDialog("create", "", createRef.current);
  };

  return (
    <div className="flex flex-col" inert={switching || undefined} aria-busy={switching || undefined}>
      <div className="flex items-center gap-0.5 px-1 pb-1">
        <span className="flex-1 text-xs font-medium text-[var(--muted)]">工作区</span>
        {list.length > 0 ? (
          <button
            className="icon-btn text-[var(--muted)]"
            aria-label={allOpen ? "全部收起" : "全部展开"}
            title={allOpen ? "全部收起" : "全部展开"}
            onClick={() => setExpanded(Object.fromEntries(list.map((w) => [w.id, !allOpen])))}
          >
            <ChevronsIcon />
          </button>
        ) : null}
        <button
          className="icon-btn text-[var(--muted)]"
          aria-label="连接远程 worker"
          title="连接远程 worker"
          onClick={(e) => openRemoteEditor(null, {}, e.currentTarget)}
        >
          <GlobeIcon />
        </button>
        <button ref={createRef} className="icon-btn text-[var(--muted)]" aria-label="新建工作区" title="新建工作区" onClick={create}>
          <PlusIcon />
        </button>
        {isDesktop() ? (
          <button
            ref={sandboxRef}
            className="icon-btn text-[var(--muted)]"
            aria-label="新建沙盒工作区"
            title="新建沙盒工作区"
            onClick={() => openSandboxCreateDialog(sandboxRef.current)}
          >
            <BoxIcon />
          </button>
        ) : null}
      </div>
      {busyLabel ? (
        <p role="status" className="flex items-center gap-1.5 px-2 pb-1 text-xs text-[var(--muted)]">
          <SpinnerIcon />
          {busyLabel}
        </p>
      ) : null}
      {creatingInDialog ? null : <SandboxProgressPanel />}
      {workspaces.isError ? (
        <p className="px-1 text-xs text-red-600">{workspaces.error.message}</p>
      ) : list.length === 0 ? (
        <div className="flex flex-col items-start gap-2 px-1 py-2 text-xs text-[var(--muted)]">
          <p>工作区是 Lanterna 运行引擎的文件夹。选择一个文件夹开始。</p>
          <button className="btn" onClick={create}>
            新建工作区
          </button>
          <button className="btn" onClick={(e) => openRemoteEditor(null, {}, e.currentTarget)}>
            连接远程 worker
          </button>
        </div>
      ) : (
        <ul className="flex flex-col gap-0.5">
          {list.map((w) => (
            <WorkspaceGroup
              key={w.id}
              workspace={w}
              openId={openId}
              expanded={isExpanded(w.id)}
              onToggle={() => setExpanded((e) => ({ ...e, [w.id]: !isExpanded(w.id) }))}
            />
          ))}
        </ul>
      )}
    </div>
  );
}
