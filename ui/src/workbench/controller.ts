import type { QueryClient } from "@tanstack/react-query";
import type { Session } from "@opencode-ai/sdk/v2/client";
import { createStore, type StoreApi } from "zustand/vanilla";
import { isDesktop } from "../bridge/install";
import { createEngineClient, unwrap } from "../engine/client";
import { basicAuth, resolveEngineConnection, type EngineConnection } from "../engine/connection";
import {
  engineStart,
  engineStop,
  orchestratorStartDetached,
  sandboxDoctor,
  sandboxRemove,
  sandboxStop,
  workspaceCreate,
  workspaceCreateRemote,
  workspaceForget,
  workspaceQuillionRead,
  workspaceQuillionWrite,
  workspaceSetRuntimeActive,
  workspaceSetSelected,
  workspaceUpdateDisplayName,
  workspaceUpdateRemote,
} from "../native/commands";
import { onSandboxProgress, type SandboxProgress } from "../native/events";
import type { EngineInfo, ServerInfo, WorkspaceInfo, WorkspaceList } from "../native/types";
import { QuillionServerClient } from "../server/client";
import { resolveServerScope } from "../server/scope";
import { desktopKeys } from "../core/cacheKeys";
import { errorText } from "../core/errorText";
import { sessionsQuery } from "../core/queries";
import type { KeyValue } from "../core/storage";
import type { InterfaceStore } from "../core/store/store";
import { engineStartArgs } from "./engineArgs";
import { isEngineMissing } from "./engineMissing";
import { ACTIVATION_HEALTH_TIMEOUT_MS } from "../engine/health";
import { engineIdentity, markEngineReady, retireEngine } from "../engine/readiness";
import { BUSY, folderName, isRemote, isSandboxWorker, type ConnectionState } from "./labels";
import { normalizeHostUrl, stripWorkerPart } from "../server/workerUrl";

const stripWorkerPartOf = (url: string) => stripWorkerPart(normalizeHostUrl(url));
import { forgetWorkspaceMemory, takeLastSession } from "./lastSession";
import { DEFAULT_RELOAD_SETTINGS, readReloadSettings, reloadPolicy, withReloadSettings, type ReloadSettings } from "./reload";
import { activationTarget, initialSelection, pruneConnections, shouldAutoActivate } from "./selection";
import {
  applyProgress,
  doctorFailure,
  findSandboxEntry,
  finishRecord,
  newSandboxRunId,
  reachStartedHost,
  SANDBOX_TEXT,
  sandboxProgressStore,
  sandboxRecordFields,
  startRecord,
  withStage,
  type HostClient,
  type SandboxProgressRecord,
} from "./sandbox";
import {
  REMOTE_TEXT,
  resolveRemoteWorker,
  savedWorkerInput,
  type RemoteConnectionFields,
  type ResolveInput,
  type ResolvedWorker,
} from "./remote";

export interface Busy {
  label: string;
  startedAt: number;
}

export interface WorkbenchState {
  connectionById: Record<string, ConnectionState>;
  activatingWorkspaceId: string | null;
  busy: Busy | null;
  reloadBusy: Busy | null;
  /** Stopping, renaming, deleting or answering is under way in the chat. */
  interruptionBusy: boolean;
  /** Reload settings by workspace id, once read. */
  reloadSettingsById: Record<string, ReloadSettings>;
  /** Set after a workspace is forgotten so that nothing gets selected behind the person's back. */
  deselected: boolean;
}

export interface WorkbenchDeps {
  queryClient: QueryClient;
  store: StoreApi<InterfaceStore>;
  storage: KeyValue;
  /** Opens a session, or the screen with none open for null. */
  openSession: (sessionId: string | null, options?: { replace?: boolean }) => void;
  chooseFolder: (title: string) => Promise<string | null>;
  waitForHealth: (baseUrl: string, auth: string | null, timeoutMs: number) => Promise<unknown>;
  /** Reachability of a remote workspace; resolves when it answers. */
  reachRemote: (workspace: WorkspaceInfo) => Promise<void>;
  /** Finds a worker on its quillion-server host (the real one unless a test stands in). */
  resolveWorker?: (input: ResolveInput) => Promise<ResolvedWorker>;
  toastError: (title: string, description?: string) => void;
  toastSuccess: (title: string) => void;
  desktop?: () => boolean;
  now?: () => number;
  /** The native start's progress events; the bridge's by default. */
  onSandboxProgress?: (cb: (progress: SandboxProgress) => void) => () => void;
  /** A client of a freshly started sandbox host. */
  hostClient?: (hostUrl: string, token: string) => HostClient;
}

export interface CreateSandboxOptions {
  folderPath: string;
  displayName?: string | null;
  navigate?: boolean;
}

export interface SelectOptions {
  navigate?: boolean;
}

export interface CreateLocalOptions {
  folderPath?: string | null;
  preset?: string | null;
  navigate?: boolean;
}

const shown = new WeakSet<object>();

function asError(e: unknown): Error {
  return e instanceof Error ? e : new Error(errorText(e));
}

export type WorkbenchController = ReturnType<typeof createWorkbenchController>;

/** The workspace operations: everything here talks to the native side and the data cache only. */
export function createWorkbenchController(deps: WorkbenchDeps) {
  const { queryClient: qc, store } = deps;
  const desktop = deps.desktop ?? isDesktop;
  const resolveWorker = deps.resolveWorker ?? ((input: ResolveInput) => resolveRemoteWorker(input));
  const now = deps.now ?? Date.now;
  const followProgress = deps.onSandboxProgress ?? onSandboxProgress;
  const hostClient = deps.hostClient ?? ((baseUrl: string, token: string) => new QuillionServerClient({ baseUrl, token }));
  const state: StoreApi<WorkbenchState> = createStore<WorkbenchState>()(() => ({
    connectionById: {},
    activatingWorkspaceId: null,
    busy: null,
    reloadBusy: null,
    interruptionBusy: false,
    reloadSettingsById: {},
    deselected: false,
  }));
  let lastTargetId: string | null = null;

  const list = () => qc.getQueryData<WorkspaceList>(desktopKeys.workspaces);
  const engine = () => qc.getQueryData<EngineInfo>(desktopKeys.engine);
  const server = () => qc.getQueryData<ServerInfo>(desktopKeys.serverInfo);
  const findWorkspace = (id: string) => list()?.workspaces.find((w) => w.id === id) ?? null;

  const putList = (next: WorkspaceList) => {
    qc.setQueryData(desktopKeys.workspaces, next);
    const pruned = pruneConnections(state.getState().connectionById, next.workspaces);
    if (pruned !== state.getState().connectionById) state.setState({ connectionById: pruned });
  };

  const setConnection = (id: string, status: ConnectionState["status"], message: string | null = null) =>
    state.setState((s) => ({
      connectionById: {
        ...s.connectionById,
        [id]: { status, message, checkedAt: status === "connecting" ? (s.connectionById[id]?.checkedAt ?? null) : now() },
      },
    }));

  const fail = (workspaceId: string | null, error: unknown): Error => {
    const e = asError(error);
    if (workspaceId) setConnection(workspaceId, "error", e.message);
    // A missing engine stays on the session screen and the workspace row, with its ways out; no passing toast.
    if (workspaceId && isEngineMissing(e.message)) shown.add(e);
    if (!shown.has(e)) {
      shown.add(e);
      deps.toastError(e.message);
    }
    return e;
  };

  async function withBusy<T>(label: string, work: () => Promise<T>): Promise<T> {
    state.setState({ busy: { label, startedAt: now() } });
    try {
      return await work();
    } finally {
      state.setState({ busy: null });
    }
  }

  function prefs() {
    const s = store.getState();
    return {
      engineSource: s.engineSource,
      engineCustomBinPath: s.engineCustomBinPath,
      engineRuntime: s.engineRuntime,
      opencodeEnableExa: s.opencodeEnableExa,
    };
  }

  async function startLocalEngine(path: string) {
    // The running engine is stopped by this start: the screens stop asking it now.
    const previous = engine();
    const revive = retireEngine(previous);
    let info: EngineInfo;
    try {
      info = await engineStart(engineStartArgs(path, prefs(), server(), list()?.workspaces ?? []));
    } catch (error) {
      if (engineIdentity(engine()) === engineIdentity(previous)) revive();
      throw error;
    }
    qc.setQueryData(desktopKeys.engine, info);
    if (info.baseUrl) {
      const auth = info.opencodeUsername && info.opencodePassword ? basicAuth(info.opencodeUsername, info.opencodePassword) : null;
      await deps.waitForHealth(info.baseUrl, auth, ACTIVATION_HEALTH_TIMEOUT_MS);
      markEngineReady(info);
    }
    return info;
  }

  const settingsReads = new Set<string>();
  async function loadReloadSettings(w: WorkspaceInfo) {
    if (isRemote(w) || !desktop() || !w.path.trim() || settingsReads.has(w.id)) return;
    settingsReads.add(w.id);
    let settings = DEFAULT_RELOAD_SETTINGS;
    try {
      settings = readReloadSettings(await workspaceQuillionRead(w.path));
    } catch {
      // unreadable settings behave like none
    } finally {
      settingsReads.delete(w.id);
    }
    state.setState((s) => ({ reloadSettingsById: { ...s.reloadSettingsById, [w.id]: settings } }));
  }

  async function activate(w: WorkspaceInfo): Promise<void> {
    lastTargetId = w.id;
    state.setState({ activatingWorkspaceId: w.id });
    try {
      await withBusy(isRemote(w) ? BUSY.connectingRemote : BUSY.loading, async () => {
        if (desktop()) {
          setConnection(w.id, "connecting");
          putList(await workspaceSetSelected(w.id));
          putList(await workspaceSetRuntimeActive(w.id));
          if (isRemote(w)) await deps.reachRemote(w);
          else await startLocalEngine(w.path);
          setConnection(w.id, "connected");
          void qc.invalidateQueries({ queryKey: desktopKeys.engine });
          void qc.invalidateQueries({ queryKey: desktopKeys.serverInfo });
          void qc.invalidateQueries({ queryKey: desktopKeys.buildInfo });
        }
        state.setState({ deselected: false });
        store.getState().setSelectedWorkspaceId(w.id);
        if (!isRemote(w)) {
          void qc.invalidateQueries({ queryKey: desktopKeys.engine });
          void loadReloadSettings(w);
        }
      });
    } catch (error) {
      throw fail(w.id, error);
    } finally {
      state.setState({ activatingWorkspaceId: null });
    }
  }

  function connectionFor(id: string): EngineConnection | null {
    return resolveEngineConnection(list(), engine(), id);
  }

  async function sessionsOf(id: string): Promise<Session[] | null> {
    const connection = connectionFor(id);
    if (!connection) return null;
    try {
      return await qc.fetchQuery(sessionsQuery(connection));
    } catch {
      return null;
    }
  }

  /** Opens the workspace's remembered session when it still exists, else the empty session screen. */
  async function openRemembered(id: string) {
    const sessions = await sessionsOf(id);
    const remembered = sessions ? takeLastSession(deps.storage, id, sessions) : null;
    deps.openSession(remembered);
  }

  const isSelected = (id: string) => store.getState().selectedWorkspaceId === id;
  const runtimeFailed = (id: string) => state.getState().connectionById[id]?.status === "error";

  async function selectWorkspace(id: string, options: SelectOptions = {}): Promise<boolean> {
    const navigate = options.navigate !== false;
    const w = findWorkspace(id);
    if (!w) return false;
    // A selected workspace whose runtime failed is tried again; otherwise it is only navigated to.
    if (isSelected(id) && !runtimeFailed(id)) {
      if (navigate) await openRemembered(id);
      return true;
    }
    try {
      await activate(w);
    } catch {
      if (isRemote(w)) {
        if (desktop()) {
          try {
            putList(await workspaceSetSelected(id));
          } catch {
            // the selection below still shows the workspace and its error
          }
        }
        state.setState({ deselected: false });
        store.getState().setSelectedWorkspaceId(id);
      }
      return false;
    }
    if (navigate) await openRemembered(id);
    return true;
  }

  /** Start-up and list changes: pick a selection, then bring its runtime up when nothing else runs. */
  async function syncSelection(): Promise<void> {
    const s = state.getState();
    if (s.deselected) return;
    const current = list();
    const selected = store.getState().selectedWorkspaceId;
    const stillThere = selected && current?.workspaces.some((w) => w.id === selected);
    if (!stillThere) {
      const next = initialSelection(null, current);
      if (next !== selected) store.getState().setSelectedWorkspaceId(next);
    }
    const target = activationTarget(current, store.getState().selectedWorkspaceId);
    const go = shouldAutoActivate({
      target,
      lastTargetId,
      connection: target ? state.getState().connectionById[target.id] : undefined,
      engine: engine(),
      busy: state.getState().busy !== null,
      desktop: desktop(),
    });
    if (!go || !target) return;
    await activate(target).catch(() => {});
  }

  /** A workspace just made becomes the selected one, is activated, and its new session opens unless asked not to. */
  async function adoptCreated(created: WorkspaceInfo, preference: "local" | "server", options: { navigate?: boolean }) {
    state.setState({ deselected: false });
    store.getState().setSelectedWorkspaceId(created.id);
    store.getState().setStartupPreference(preference);
    await activate(created);
    if (options.navigate !== false) deps.openSession(null);
    return created;
  }

  async function createLocalWorkspace(options: CreateLocalOptions = {}): Promise<WorkspaceInfo | null> {
    const preset = options.preset?.trim() || "starter";
    let folder = options.folderPath?.trim() ?? "";
    try {
      if (!folder) folder = (await deps.chooseFolder("Choose a workspace folder"))?.trim() ?? "";
      if (!folder) return null;
      const created = await withBusy(BUSY.creating, async () => {
        const next = await workspaceCreate({ folderPath: folder, name: folderName(folder) || "Workspace", preset });
        putList(next);
        return (
          next.workspaces.find((w) => w.path === folder) ??
          next.workspaces.find((w) => w.id === (next.selectedId || next.activeId)) ??
          next.workspaces.at(-1) ??
          null
        );
      });
      if (!created) return null;
      return await adoptCreated(created, "local", options);
    } catch (error) {
      fail(null, error);
      return null;
    }
  }

  async function renameWorkspaceDisplayName(id: string, name: string | null): Promise<boolean> {
    try {
      await withBusy(BUSY.updating, async () => {
        putList(await workspaceUpdateDisplayName(id, name?.trim() || null));
      });
      return true;
    } catch (error) {
      fail(id, error);
      return false;
    }
  }

  async function forgetWorkspace(id: string): Promise<boolean> {
    try {
      await withBusy(BUSY.updating, async () => {
        // A sandbox leaves no container behind; Docker being unavailable must not keep the entry forever, though.
        const container = findWorkspace(id)?.sandboxContainerName?.trim();
        if (container && desktop()) {
          const removed = await sandboxRemove(container).catch((e: unknown) => ({ ok: false, stderr: errorText(e) }));
          if (!removed.ok) deps.toastError(`Sandbox container ${container} was not removed.`, removed.stderr?.trim() || undefined);
        }
        forgetWorkspaceMemory(deps.storage, id);
        putList(await workspaceForget(id));
        if (isSelected(id)) {
          state.setState({ deselected: true });
          store.getState().setSelectedWorkspaceId(null);
          deps.openSession(null);
        }
        if (lastTargetId === id) lastTargetId = null;
        void qc.invalidateQueries({ queryKey: desktopKeys.workspaces });
      });
      return true;
    } catch (error) {
      fail(id, error);
      return false;
    }
  }

  async function refetchSelectedSessions() {
    await qc.invalidateQueries({
      predicate: (q) => q.queryKey[0] === "desktop" && (q.queryKey[1] === "sessions" || q.queryKey[1] === "messages"),
    });
  }

  async function testWorkspaceConnection(id: string): Promise<void> {
    const w = findWorkspace(id);
    if (!w || state.getState().connectionById[id]?.status === "connecting") return;
    setConnection(id, "connecting");
    try {
      if (isRemote(w)) await deps.reachRemote(w);
      setConnection(id, "connected");
    } catch (error) {
      fail(id, error);
    }
    if (isSelected(id)) await refetchSelectedSessions();
  }

  /** Runs a sandbox flow with its progress record, following the native start's events of its run. */
  async function withSandboxProgress<T>(
    record: SandboxProgressRecord,
    work: (stage: (text: string) => void) => Promise<T>,
    outcome: { done: string; failed: string },
  ): Promise<T> {
    const update = (change: (r: SandboxProgressRecord) => SandboxProgressRecord) =>
      sandboxProgressStore.setState((s) => (s.record && s.record.runId === record.runId ? { record: change(s.record) } : s));
    sandboxProgressStore.setState({ record });
    const unfollow = followProgress((event) => update((r) => applyProgress(r, event)));
    try {
      const result = await work((text) => update((r) => withStage(r, text)));
      update((r) => finishRecord(r, outcome.done, null));
      return result;
    } catch (error) {
      update((r) => finishRecord(r, outcome.failed, asError(error).message));
      throw error;
    } finally {
      unfollow();
    }
  }

  async function checkDocker(stage: (text: string) => void) {
    const failure = doctorFailure(await sandboxDoctor());
    if (failure) {
      stage(SANDBOX_TEXT.notReady);
      throw new Error(failure);
    }
  }

  const hostDeps = () => ({ client: hostClient, waitForHealth: deps.waitForHealth });

  /** A new workspace served from a Docker container: doctor, detached start, host, registration, activation. */
  async function createSandboxWorkspace(options: CreateSandboxOptions): Promise<WorkspaceInfo | null> {
    const path = options.folderPath.trim();
    try {
      if (!desktop()) throw new Error(SANDBOX_TEXT.desktopOnlyCreate);
      if (!path) throw new Error(SANDBOX_TEXT.folderRequired);
      const runId = newSandboxRunId(now());
      const created = await withBusy(BUSY.creating, () =>
        withSandboxProgress(
          startRecord("create", runId, null),
          async (stage) => {
            await checkDocker(stage);
            const start = await orchestratorStartDetached({ workspacePath: path, sandboxBackend: "docker", runId });
            const host = await reachStartedHost(start, path, hostDeps());
            stage(SANDBOX_TEXT.registering);
            const fields = sandboxRecordFields(start, host);
            let next = await workspaceCreateRemote({
              ...fields,
              directory: fields.directory ?? path,
              displayName: options.displayName?.trim() || null,
            });
            // The folder now runs in the sandbox: a local entry for it would start a second engine on it.
            const local = next.workspaces.find((w) => !isRemote(w) && w.path === path);
            if (local) next = await workspaceForget(local.id);
            putList(next);
            const entry = findSandboxEntry(next.workspaces, {
              id: next.selectedId,
              containerName: start.sandboxContainerName,
              runId,
              baseUrl: fields.baseUrl,
              path,
            });
            if (!entry) throw new Error(SANDBOX_TEXT.notFoundAfterCreate);
            return entry;
          },
          { done: SANDBOX_TEXT.created, failed: SANDBOX_TEXT.createFailed },
        ),
      );
      return await adoptCreated(created, "server", options);
    } catch (error) {
      fail(null, error);
      return null;
    }
  }

  /** Restarts a sandbox worker's container with its run id and reconnects the workspace to the new host. */
  async function recoverSandbox(w: WorkspaceInfo): Promise<boolean> {
    if (!desktop()) throw new Error(SANDBOX_TEXT.desktopOnlyRecovery);
    const path = (w.directory || w.path || "").trim();
    if (!path) throw new Error(SANDBOX_TEXT.pathMissing);
    const runId = w.sandboxRunId?.trim() || newSandboxRunId(now());
    setConnection(w.id, "connecting");
    await withBusy(BUSY.recoveringSandbox, () =>
      withSandboxProgress(
        startRecord("recover", runId, w.id),
        async (stage) => {
          await checkDocker(stage);
          const start = await orchestratorStartDetached({
            workspacePath: path,
            sandboxBackend: "docker",
            runId,
            quillionToken: w.quillionClientToken || w.quillionToken || null,
            quillionHostToken: w.quillionHostToken || null,
          });
          const host = await reachStartedHost(start, path, hostDeps());
          const fields = sandboxRecordFields(start, host, w);
          const next = await workspaceUpdateRemote(w.id, { ...fields, directory: fields.directory ?? path });
          putList(next);
          await qc.invalidateQueries({ queryKey: desktopKeys.workspaces });
          const entry = findSandboxEntry(list()?.workspaces ?? next.workspaces, {
            id: w.id,
            containerName: start.sandboxContainerName,
            runId,
            baseUrl: fields.baseUrl,
            path,
          });
          if (!entry) throw new Error(SANDBOX_TEXT.notFoundAfterRestart);
          await activate(entry);
        },
        { done: SANDBOX_TEXT.recovered, failed: SANDBOX_TEXT.recoveryFailed },
      ),
    );
    setConnection(w.id, "connected");
    if (isSelected(w.id)) await refetchSelectedSessions();
    return true;
  }

  /** Stops a sandbox worker's container; the workspace then needs recovering. */
  async function stopSandboxWorkspace(id: string): Promise<boolean> {
    const w = findWorkspace(id);
    const container = w?.sandboxContainerName?.trim();
    try {
      if (!w || !container) throw new Error("This workspace has no sandbox container.");
      const stopped = await withBusy(BUSY.updating, () => sandboxStop(container));
      if (!stopped.ok) throw new Error(stopped.stderr?.trim() || `docker stop ${container} failed (status ${stopped.status}).`);
      setConnection(id, "error", `Sandbox container ${container} stopped.`);
      return true;
    } catch (error) {
      fail(id, error);
      return false;
    }
  }

  async function refreshWorkbench(): Promise<void> {
    await Promise.allSettled([
      qc.invalidateQueries({ queryKey: desktopKeys.workspaces }),
      qc.invalidateQueries({ queryKey: desktopKeys.engine }),
      qc.invalidateQueries({ queryKey: desktopKeys.buildInfo }),
      qc.invalidateQueries({ queryKey: desktopKeys.serverInfo }),
      refetchSelectedSessions(),
    ]);
  }

  function selectedWorkspace(): WorkspaceInfo | null {
    const id = store.getState().selectedWorkspaceId;
    return id ? findWorkspace(id) : null;
  }

  function reloadMode(w: WorkspaceInfo | null = selectedWorkspace()) {
    return reloadPolicy(w, desktop(), w ? (state.getState().reloadSettingsById[w.id] ?? null) : null);
  }

  async function reloadRemoteEngine(w: WorkspaceInfo) {
    const connection = connectionFor(w.id);
    if (!connection) throw new Error("Remote workspace runtime is unavailable.");
    const scope = await resolveServerScope({ workspace: w, connection, server: server() });
    if (!scope) throw new Error("Unable to resolve the remote Lanterna workspace.");
    await new QuillionServerClient(scope).reloadEngine(scope.workspaceId);
    await deps.waitForHealth(connection.baseUrl, connection.auth, ACTIVATION_HEALTH_TIMEOUT_MS);
  }

  async function reloadWorkspaceEngine(): Promise<boolean> {
    const w = selectedWorkspace();
    if (!w || reloadMode(w) === "unsupported") {
      fail(null, new Error("Select a reloadable workspace first."));
      return false;
    }
    state.setState({ reloadBusy: { label: BUSY.reloading, startedAt: now() } });
    try {
      if (isRemote(w)) await reloadRemoteEngine(w);
      else {
        await engineStop();
        await startLocalEngine(w.path);
      }
      store.getState().clearReloadRequired();
      await qc.invalidateQueries();
      deps.toastSuccess("Workspace engine reloaded.");
      return true;
    } catch (error) {
      fail(w.id, error);
      return false;
    } finally {
      state.setState({ reloadBusy: null });
    }
  }

  async function setReloadSettings(change: Partial<ReloadSettings>): Promise<boolean> {
    const w = selectedWorkspace();
    try {
      if (!w || isRemote(w) || !desktop()) throw new Error("Auto reload settings only apply to local desktop workspaces.");
      if (!w.path.trim()) throw new Error("Local workspace path is unavailable.");
      const config = await workspaceQuillionRead(w.path);
      const current = readReloadSettings(config);
      const next = { ...current, ...change };
      const written = await workspaceQuillionWrite(w.path, withReloadSettings(config, w, next, now()));
      if (!written.ok) throw new Error(written.stderr || written.stdout || "Unable to write the workspace configuration.");
      const settled = { auto: next.auto, resume: next.auto && next.resume };
      state.setState((s) => ({ reloadSettingsById: { ...s.reloadSettingsById, [w.id]: settled } }));
      return true;
    } catch (error) {
      fail(null, error);
      return false;
    }
  }

  /** Stops the followed run; the reload follows once the run is over. */
  async function stopRunAndReload(): Promise<void> {
    const s = store.getState();
    s.requestReloadApply();
    const sessionId = s.composer.activeRunSessionId;
    const w = selectedWorkspace();
    const connection = w ? connectionFor(w.id) : null;
    if (!sessionId || !connection) return;
    try {
      unwrap(await createEngineClient(connection).session.abort({ sessionID: sessionId }));
      store.getState().setActiveRunSessionId(null);
    } catch (error) {
      fail(null, error);
    }
  }

  /** The list after a refetch, falling back to the cached one. */
  async function freshList(): Promise<WorkspaceList | undefined> {
    await qc.invalidateQueries({ queryKey: desktopKeys.workspaces });
    return list();
  }

  /** Adds a worker found on its host as a remote workspace, activates it and opens its sessions. */
  async function createRemoteWorkspace(
    fields: Omit<RemoteConnectionFields, "directory" | "displayName"> & Partial<RemoteConnectionFields>,
  ) {
    try {
      const created = await withBusy(BUSY.connectingRemote, async () => {
        const resolved = await resolveWorker({
          hostUrl: fields.quillionHostUrl,
          token: fields.quillionToken,
          directoryHint: fields.directory ?? null,
        });
        await deps.waitForHealth(resolved.engineBaseUrl, resolved.auth, ACTIVATION_HEALTH_TIMEOUT_MS);
        const baseUrl = resolved.engineBaseUrl.replace(/\/+$/, "");
        const directory = resolved.directory ?? (fields.directory?.trim() || null);
        const next = await workspaceCreateRemote({
          baseUrl,
          directory,
          displayName: fields.displayName?.trim() || null,
          remoteType: "quillion",
          quillionHostUrl: resolved.hostUrl,
          quillionToken: fields.quillionToken.trim(),
          quillionWorkspaceId: resolved.workspace.id,
          quillionWorkspaceName: resolved.workspace.name ?? null,
        });
        putList(next);
        const refreshed = (await freshList()) ?? next;
        return (
          refreshed.workspaces.find((w) => w.id === next.selectedId) ??
          refreshed.workspaces.find((w) => w.baseUrl === baseUrl && (w.directory ?? null) === directory) ??
          refreshed.workspaces.at(-1) ??
          null
        );
      });
      if (!created) throw new Error(REMOTE_TEXT.noWorker);
      state.setState({ deselected: false });
      await activate(created);
      store.getState().setStartupPreference("server");
      deps.openSession(null);
      return created;
    } catch (error) {
      throw fail(null, error);
    }
  }

  /** Finds the worker again on its (possibly new) host and stores what the host answered; tokens are kept. */
  async function reconnectRemote(
    w: WorkspaceInfo,
    input: ResolveInput,
    extra: { quillionToken?: string | null; displayName?: string | null } = {},
  ) {
    setConnection(w.id, "connecting");
    try {
      await withBusy(BUSY.connectingRemote, async () => {
        const resolved = await resolveWorker(input);
        const next = await workspaceUpdateRemote(w.id, {
          baseUrl: resolved.engineBaseUrl.replace(/\/+$/, ""),
          directory: resolved.directory ?? (input.directoryHint?.trim() || null),
          quillionHostUrl: resolved.hostUrl,
          quillionWorkspaceId: resolved.workspace.id,
          quillionWorkspaceName: resolved.workspace.name ?? null,
          ...(extra.quillionToken ? { quillionToken: extra.quillionToken } : {}),
          ...(extra.displayName ? { displayName: extra.displayName } : {}),
        });
        putList(next);
        const refreshed = await freshList();
        const updated =
          refreshed?.workspaces.find((x) => x.id === w.id) ??
          refreshed?.workspaces.find((x) => x.baseUrl === resolved.engineBaseUrl.replace(/\/+$/, "")) ??
          null;
        if (updated && isSelected(w.id)) {
          lastTargetId = updated.id;
          await activate(updated);
        }
        setConnection(updated?.id ?? w.id, "connected");
      });
      if (isSelected(w.id)) await refetchSelectedSessions();
      return true;
    } catch (error) {
      fail(w.id, error);
      return false;
    }
  }

  /**
   * "恢复连接": a sandbox worker gets its container started again, a quillion worker is looked up on its host again
   * and reconnected, other remotes are tested.
   */
  async function recoverWorkspace(id: string): Promise<boolean> {
    const w = findWorkspace(id);
    if (!w || !isRemote(w)) {
      fail(null, new Error(REMOTE_TEXT.selectRemote));
      return false;
    }
    if (isSandboxWorker(w)) {
      try {
        return await recoverSandbox(w);
      } catch (error) {
        fail(id, error);
        return false;
      }
    }
    if (w.remoteType !== "quillion") {
      await testWorkspaceConnection(id);
      return state.getState().connectionById[id]?.status === "connected";
    }
    return reconnectRemote(w, savedWorkerInput(w));
  }

  /** The remote-connection editor's save for an existing workspace: a new host or token, same worker record. */
  async function updateRemoteConnection(id: string, fields: RemoteConnectionFields): Promise<boolean> {
    const w = findWorkspace(id);
    if (!w || !isRemote(w)) {
      fail(null, new Error(REMOTE_TEXT.selectRemote));
      return false;
    }
    const token = fields.quillionToken.trim() || savedWorkerInput(w).token;
    const sameHost = stripWorkerPartOf(fields.quillionHostUrl) === stripWorkerPartOf(savedWorkerInput(w).hostUrl ?? "");
    return reconnectRemote(
      w,
      {
        hostUrl: fields.quillionHostUrl,
        token,
        workspaceId: sameHost ? (w.quillionWorkspaceId ?? null) : null,
        directoryHint: fields.directory.trim() || savedWorkerInput(w).directoryHint,
      },
      { quillionToken: fields.quillionToken.trim() || null, displayName: fields.displayName.trim() || null },
    );
  }

  return {
    state,
    activate,
    createRemoteWorkspace,
    recoverWorkspace,
    updateRemoteConnection,
    selectWorkspace,
    syncSelection,
    createLocalWorkspace,
    createSandboxWorkspace,
    stopSandboxWorkspace,
    renameWorkspaceDisplayName,
    forgetWorkspace,
    testWorkspaceConnection,
    recheckWorkspaceConnection: testWorkspaceConnection,
    refreshWorkbench,
    reloadWorkspaceEngine,
    reloadMode,
    stopRunAndReload,
    setWorkspaceAutoReloadEnabled: (enabled: boolean) => setReloadSettings({ auto: enabled }),
    setWorkspaceAutoReloadResumeEnabled: (enabled: boolean) => setReloadSettings({ resume: enabled }),
    loadReloadSettings,
    connectionFor,
  };
}
