import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useNavigate, useRouter, useRouterState } from "@tanstack/react-router";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { useStore } from "zustand";
import { isDesktop } from "../bridge/install";
import { resolveEngineConnection } from "../engine/connection";
import { chooseFolder } from "../native/shell";
import { interfaceStore, useInterface } from "../core/store/appStore";
import { sessionsQuery, workspacesQuery } from "../core/queries";
import { watchSessionSnapshots } from "../core/sessionSnapshot";
import { useReadyEngineInfo } from "../core/useEngineConnection";
import { localKeyValue } from "../core/storage";
import { dismissToast, showToast, toast } from "../core/toasts";
import { WorkbenchContext, useWorkbench } from "./context";
import { createWorkbenchController, type WorkbenchController } from "./controller";
import { waitForHealth } from "../engine/health";
import { rememberLastSession, takeLastSession } from "./lastSession";
import { autoReloadStamp, reloadNotice, reloadPolicy } from "./reload";
import { NO_CONNECTION, openSessionId } from "./routes";
import { WorkspaceDialogs } from "./WorkspaceDialogs";
import { RemoteConnectionEditor } from "./RemoteConnectionDialog";
import { reachRemoteWorkspace } from "./remote";
import { useConnectRemoteLinks, useServerStartEditor } from "./remoteLinks";
import { WorkspaceList } from "./WorkspaceList";
import { SidebarWorkspacesSlot } from "../shell/components/sidebarSlot";

const RELOAD_TOAST = "workspace-reload-required";
const RELOAD_PROGRESS_TOAST = "workspace-reload-progress";

function useController(): WorkbenchController {
  const queryClient = useQueryClient();
  const router = useRouter();
  const [controller] = useState(() =>
    createWorkbenchController({
      queryClient,
      store: interfaceStore(),
      storage: localKeyValue,
      openSession: (sessionId, options) => {
        if (sessionId) void router.navigate({ to: "/session/$sessionId", params: { sessionId }, replace: options?.replace });
        else void router.navigate({ to: "/session", replace: options?.replace });
      },
      chooseFolder: (title) => chooseFolder({ title }),
      waitForHealth: (baseUrl, auth, timeoutMs) => waitForHealth(baseUrl, auth, timeoutMs),
      reachRemote: (w) => reachRemoteWorkspace(w, waitForHealth),
      toastError: (title, description) => toast.error(title, description),
      toastSuccess: (title) => toast.success(title),
    }),
  );
  return controller;
}

/** Picks and activates a workspace whenever the list changes, and reads the selected one's reload settings. */
function useSelectionSync(controller: WorkbenchController) {
  const workspaces = useQuery(workspacesQuery());
  const selectedId = useInterface((s) => s.selectedWorkspaceId);
  const loaded = useStore(controller.state, (s) => (selectedId ? selectedId in s.reloadSettingsById : true));
  useEffect(() => {
    if (workspaces.data) void controller.syncSelection();
  }, [controller, workspaces.data]);
  useEffect(() => {
    const selected = workspaces.data?.workspaces.find((w) => w.id === selectedId);
    if (selected && !loaded) void controller.loadReloadSettings(selected);
  }, [controller, workspaces.data, selectedId, loaded]);
}

/** Remembers the open session per workspace and reopens it when landing on the empty session screen. */
function useLastSessionMemory() {
  const navigate = useNavigate();
  const selectedId = useInterface((s) => s.selectedWorkspaceId);
  const workspaces = useQuery(workspacesQuery());
  const engine = useReadyEngineInfo();
  const connection = resolveEngineConnection(workspaces.data, engine.data, selectedId);
  const sessions = useQuery({ ...sessionsQuery(connection ?? NO_CONNECTION), enabled: connection !== null });
  const pathname = useRouterState({ select: (s) => s.location.pathname });
  const restored = useRef(new Set<string>());

  useEffect(() => {
    if (!selectedId || !sessions.data) return;
    const open = openSessionId(pathname);
    if (open) {
      if (sessions.data.some((s) => s.id === open)) rememberLastSession(localKeyValue, selectedId, open);
      return;
    }
    if (pathname !== "/session" || restored.current.has(selectedId)) return;
    restored.current.add(selectedId);
    const remembered = takeLastSession(localKeyValue, selectedId, sessions.data);
    if (remembered) void navigate({ to: "/session/$sessionId", params: { sessionId: remembered }, replace: true });
  }, [navigate, pathname, selectedId, sessions.data]);
}

/** Keeps each workspace's session list in local storage, so the next start can show it at once. */
function useSessionSnapshots() {
  const queryClient = useQueryClient();
  useEffect(() => watchSessionSnapshots(queryClient, localKeyValue), [queryClient]);
}

/** Runs a pending reload when its policy allows, and keeps the notice toast in step with it. */
function useReloadRequired(controller: WorkbenchController) {
  const reload = useInterface((s) => s.reload);
  const activeRunSessionId = useInterface((s) => s.composer.activeRunSessionId);
  const clearReload = useInterface((s) => s.clearReloadRequired);
  const selectedId = useInterface((s) => s.selectedWorkspaceId);
  const reloadBusy = useStore(controller.state, (s) => s.reloadBusy !== null);
  const settings = useStore(controller.state, (s) => (selectedId ? s.reloadSettingsById[selectedId] : undefined));
  const workspaces = useQuery(workspacesQuery());
  const [stopping, setStopping] = useState(false);
  const lastRun = useRef<number | null>(null);
  const selected = workspaces.data?.workspaces.find((w) => w.id === selectedId) ?? null;
  const mode = reloadPolicy(selected, isDesktop(), settings ?? null);

  useEffect(() => {
    const stamp = autoReloadStamp({ reload, mode, reloadBusy, activeRunSessionId, lastRunStamp: lastRun.current });
    if (stamp === null) return;
    lastRun.current = stamp;
    void controller.reloadWorkspaceEngine();
  }, [controller, reload, mode, reloadBusy, activeRunSessionId]);

  useEffect(() => {
    if (!reload.pending) {
      dismissToast(RELOAD_TOAST);
      dismissToast(RELOAD_PROGRESS_TOAST);
      return;
    }
    const notice = reloadNotice({ reload, mode, activeRunSessionId, stopping, reloadBusy });
    const act = () => {
      if (notice.action.disabled) return;
      if (notice.action.kind === "reload") {
        void controller.reloadWorkspaceEngine();
        return;
      }
      setStopping(true);
      void controller.stopRunAndReload().finally(() => setStopping(false));
    };
    showToast({
      id: RELOAD_TOAST,
      kind: "warning",
      title: notice.title,
      description: notice.description ?? undefined,
      action: { label: notice.action.label, onClick: act },
      secondaryAction: { label: "忽略", onClick: clearReload },
      onDismiss: clearReload,
      duration: 0,
    });
    if (notice.progress) showToast({ id: RELOAD_PROGRESS_TOAST, kind: "loading", title: notice.progress });
    else dismissToast(RELOAD_PROGRESS_TOAST);
  }, [controller, reload, mode, activeRunSessionId, stopping, reloadBusy, clearReload]);
}

const workspaceList = <WorkspaceList />;

function WorkbenchEffects() {
  const controller = useWorkbench();
  useSelectionSync(controller);
  useLastSessionMemory();
  useSessionSnapshots();
  useReloadRequired(controller);
  useConnectRemoteLinks(controller);
  useServerStartEditor();
  return null;
}

/** Owner of workspaces and their runtimes for the whole signed-in life of the page. */
export function Workbench({ children }: { children: ReactNode }) {
  const controller = useController();
  return (
    <WorkbenchContext.Provider value={controller}>
      <SidebarWorkspacesSlot.Provider value={workspaceList}>
        <WorkbenchEffects />
        {children}
        <WorkspaceDialogs />
        <RemoteConnectionEditor />
      </SidebarWorkspacesSlot.Provider>
    </WorkbenchContext.Provider>
  );
}
