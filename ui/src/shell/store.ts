import { createStore, type StoreApi } from "zustand/vanilla";
import {
  KEYS,
  readDensity,
  readEngineRuntime,
  readEngineSource,
  readFontZoom,
  readHideTitlebar,
  readShowThinking,
  readStartupPreference,
  readThemeMode,
  writeStartupPreference,
  type Density,
  type EngineRuntime,
  type EngineSource,
  type StartupPreference,
  type ThemeMode,
} from "./prefs";
import type { KeyValue } from "./storage";
import { clampZoom } from "./zoom";

export const SUBMIT_TIMEOUT_MS = 12_000;
/** Run statuses of a session whose run is under way. */
export const LIVE_RUN_STATUSES: ReadonlySet<string> = new Set(["running", "retry", "sending"]);

export interface ErrorTurn {
  id: string;
  text: string;
  afterMessageID: string | null;
  time: number;
  kind: string;
}

export interface SlashCommandRecord {
  command: string;
  arguments: string;
  display: string;
  source?: string;
  sessionID: string;
  submittedAt: number;
}

export interface ComposerControls {
  agent: string | null;
  modelRef: string | null;
  variant: string | null;
}

export interface SubmittedPrompt {
  text: string;
  attachments: unknown[];
}

export interface ReloadTrigger {
  type: string;
  name?: string | null;
  path?: string | null;
}

export interface ReloadState {
  pending: boolean;
  reasons: string[];
  trigger: ReloadTrigger | null;
  lastTriggeredAt: number | null;
  applyRequestedAt: number | null;
}

export type ComposerMode = "prompt" | "shell";

export interface ComposerState {
  mode: ComposerMode;
  text: string;
  activeRunSessionId: string | null;
  draftControls: ComposerControls;
  sessionControls: Record<string, ComposerControls>;
}

export interface InterfaceState {
  density: Density;
  fontZoom: number;
  hideTitlebar: boolean;
  startupPreference: StartupPreference | null;
  engineSource: EngineSource;
  engineCustomBinPath: string;
  engineRuntime: EngineRuntime;
  opencodeEnableExa: boolean;
  showThinking: boolean;
  themeMode: ThemeMode;
  selectedWorkspaceId: string | null;
  sessionStatusById: Record<string, string>;
  sessionRunStartedAtById: Record<string, number>;
  sessionErrorTurnsById: Record<string, ErrorTurn[]>;
  lastSubmittedPromptBySession: Record<string, SubmittedPrompt>;
  pendingSlashCommandBySession: Record<string, SlashCommandRecord>;
  slashCommandByMessageId: Record<string, SlashCommandRecord>;
  selectedMessageId: string | null;
  workspaceShareDialogWorkspaceId: string | null;
  rightPanel: string;
  reload: ReloadState;
  composer: ComposerState;
}

export interface InterfaceActions {
  setThemeMode: (mode: ThemeMode) => void;
  setDensity: (density: Density) => void;
  setFontZoom: (zoom: number) => void;
  setHideTitlebar: (hide: boolean) => void;
  setShowThinking: (show: boolean) => void;
  setStartupPreference: (pref: StartupPreference | null) => void;
  setEngineSource: (source: EngineSource) => void;
  setEngineCustomBinPath: (path: string) => void;
  setEngineRuntime: (runtime: EngineRuntime) => void;
  setOpencodeEnableExa: (enabled: boolean) => void;
  setSelectedWorkspaceId: (id: string | null) => void;
  openWorkspaceShareDialog: (workspaceId: string) => void;
  closeWorkspaceShareDialog: () => void;
  setRightPanel: (panel: string) => void;
  setSelectedMessageId: (id: string | null) => void;
  setSessionStatus: (sessionId: string, status: string) => void;
  clearSessionStatus: (sessionId: string) => void;
  appendSessionErrorTurn: (
    sessionId: string,
    turn: { text: string; afterMessageID?: string | null; kind: string; time?: number },
  ) => void;
  clearSessionErrorTurns: (sessionId: string) => void;
  reportSessionSubmitTimeout: (sessionId: string, message: string, afterMessageID?: string | null) => void;
  confirmSessionSubmitProgress: (sessionId: string, messageID?: string | null) => void;
  clearPendingSessionSubmitTimeout: (sessionId: string) => void;
  rememberLastSubmittedPrompt: (sessionId: string, prompt: SubmittedPrompt) => void;
  clearLastSubmittedPrompt: (sessionId: string) => void;
  rememberPendingSlashCommand: (sessionId: string, record: SlashCommandRecord) => void;
  rememberSlashCommandForMessage: (messageId: string, record: SlashCommandRecord) => void;
  attachPendingSlashCommandToMessage: (sessionId: string, messageId: string) => void;
  clearSessionSlashCommands: (sessionId: string) => void;
  markReloadRequired: (reason: string, trigger?: ReloadTrigger | null) => void;
  requestReloadApply: () => void;
  clearReloadRequired: () => void;
  setComposerMode: (mode: ComposerMode) => void;
  setComposerText: (text: string) => void;
  appendComposerText: (text: string) => void;
  clearComposer: () => void;
  setActiveRunSessionId: (sessionId: string | null) => void;
  setComposerAgent: (agent: string | null, sessionId?: string | null) => void;
  setComposerModelRef: (modelRef: string | null, sessionId?: string | null) => void;
  setComposerVariant: (variant: string | null, sessionId?: string | null) => void;
  rememberComposerControls: (sessionId: string, controls: Partial<ComposerControls>) => void;
  hydrateComposerSessionControls: (sessionId: string, controls: Partial<ComposerControls>) => void;
  resetAfterAuthExit: () => void;
}

export type InterfaceStore = InterfaceState & InterfaceActions;

export interface StoreEnv {
  storage: KeyValue;
  desktop: boolean;
  macos: boolean;
  applyTheme?: (mode: ThemeMode) => void;
  now?: () => number;
}

const emptyControls = (): ComposerControls => ({ agent: null, modelRef: null, variant: null });
const initialReload = (): ReloadState => ({
  pending: false,
  reasons: [],
  trigger: null,
  lastTriggeredAt: null,
  applyRequestedAt: null,
});

export function normalizeControl(value: string | null | undefined): string | null {
  if (typeof value !== "string") return null;
  const t = value.trim();
  return t ? t : null;
}

const cleanId = (id: string | null | undefined) => (typeof id === "string" ? id.trim() : "");

function without<T>(map: Record<string, T>, key: string): Record<string, T> {
  if (!(key in map)) return map;
  const next = { ...map };
  delete next[key];
  return next;
}

interface SubmitReport {
  text: string;
  afterMessageID: string | null;
  reportedAt: number;
  timer: ReturnType<typeof setTimeout> | null;
}

/** Session-scoped state cleared whenever another workspace is selected. */
function workspaceResetState(composer: ComposerState): Partial<InterfaceState> {
  return {
    sessionStatusById: {},
    sessionRunStartedAtById: {},
    sessionErrorTurnsById: {},
    lastSubmittedPromptBySession: {},
    pendingSlashCommandBySession: {},
    slashCommandByMessageId: {},
    selectedMessageId: null,
    workspaceShareDialogWorkspaceId: null,
    reload: initialReload(),
    composer: { ...composer, activeRunSessionId: null, draftControls: emptyControls(), sessionControls: {} },
  };
}

export function createInterfaceStore(env: StoreEnv): StoreApi<InterfaceStore> {
  const kv = env.storage;
  const now = env.now ?? Date.now;
  const reports = new Map<string, SubmitReport>();

  const cancelReport = (sessionId: string) => {
    const report = reports.get(sessionId);
    if (report?.timer) clearTimeout(report.timer);
    reports.delete(sessionId);
    return report;
  };
  const cancelAllReports = () => {
    for (const id of [...reports.keys()]) cancelReport(id);
  };

  return createStore<InterfaceStore>()((set, get) => {
    const setControl = (field: keyof ComposerControls, value: string | null, sessionId?: string | null) => {
      const v = normalizeControl(value);
      const id = cleanId(sessionId);
      const composer = get().composer;
      if (!id) {
        set({ composer: { ...composer, draftControls: { ...composer.draftControls, [field]: v } } });
        return;
      }
      const current = composer.sessionControls[id] ?? emptyControls();
      set({
        composer: { ...composer, sessionControls: { ...composer.sessionControls, [id]: { ...current, [field]: v } } },
      });
    };

    const appendTurn: InterfaceActions["appendSessionErrorTurn"] = (sessionId, turn) => {
      const id = cleanId(sessionId);
      if (!id) return;
      const list = get().sessionErrorTurnsById[id] ?? [];
      const after = turn.afterMessageID ?? null;
      const last = list[list.length - 1];
      if (last && last.text === turn.text && last.afterMessageID === after && last.kind === turn.kind) return;
      const time = turn.time ?? now();
      const entry: ErrorTurn = {
        id: `session-error:${id}:${time}:${list.length}`,
        text: turn.text,
        afterMessageID: after,
        time,
        kind: turn.kind,
      };
      set({ sessionErrorTurnsById: { ...get().sessionErrorTurnsById, [id]: [...list, entry] } });
    };

    return {
      density: readDensity(kv),
      fontZoom: readFontZoom(kv),
      hideTitlebar: readHideTitlebar(kv, env.desktop, env.macos),
      startupPreference: readStartupPreference(kv),
      engineSource: readEngineSource(kv, env.desktop),
      engineCustomBinPath: kv.get(KEYS.engineCustomBinPath) ?? "",
      engineRuntime: readEngineRuntime(kv),
      opencodeEnableExa: kv.get(KEYS.opencodeEnableExa) === "1",
      showThinking: readShowThinking(kv),
      themeMode: readThemeMode(kv),
      selectedWorkspaceId: null,
      sessionStatusById: {},
      sessionRunStartedAtById: {},
      sessionErrorTurnsById: {},
      lastSubmittedPromptBySession: {},
      pendingSlashCommandBySession: {},
      slashCommandByMessageId: {},
      selectedMessageId: null,
      workspaceShareDialogWorkspaceId: null,
      rightPanel: "overview",
      reload: initialReload(),
      composer: {
        mode: "prompt",
        text: "",
        activeRunSessionId: null,
        draftControls: emptyControls(),
        sessionControls: {},
      },

      setThemeMode(mode) {
        kv.set(KEYS.theme, mode);
        set({ themeMode: mode });
        env.applyTheme?.(mode);
      },
      setDensity(density) {
        kv.set(KEYS.density, density);
        set({ density });
      },
      setFontZoom(zoom) {
        const value = clampZoom(zoom);
        kv.set(KEYS.fontZoom, String(value));
        set({ fontZoom: value });
      },
      setHideTitlebar(hide) {
        const value = hide && env.desktop && !env.macos;
        kv.set(KEYS.hideTitlebar, JSON.stringify(value));
        set({ hideTitlebar: value });
      },
      setShowThinking(show) {
        kv.set(KEYS.showThinking, JSON.stringify(show));
        set({ showThinking: show });
      },
      setStartupPreference(pref) {
        writeStartupPreference(kv, pref);
        set({ startupPreference: pref });
      },
      setEngineSource(source) {
        kv.set(KEYS.engineSource, source);
        set({ engineSource: source });
      },
      setEngineCustomBinPath(path) {
        const value = path.trim();
        if (value) kv.set(KEYS.engineCustomBinPath, value);
        else kv.remove(KEYS.engineCustomBinPath);
        set({ engineCustomBinPath: value });
      },
      setEngineRuntime(runtime) {
        kv.set(KEYS.engineRuntime, runtime);
        set({ engineRuntime: runtime });
      },
      setOpencodeEnableExa(enabled) {
        kv.set(KEYS.opencodeEnableExa, enabled ? "1" : "0");
        set({ opencodeEnableExa: enabled });
      },

      setSelectedWorkspaceId(id) {
        const next = id && id.trim() ? id.trim() : null;
        if (next === get().selectedWorkspaceId) return;
        cancelAllReports();
        set({ selectedWorkspaceId: next, ...workspaceResetState(get().composer) });
      },
      openWorkspaceShareDialog(workspaceId) {
        const id = cleanId(workspaceId);
        if (id) set({ workspaceShareDialogWorkspaceId: id });
      },
      closeWorkspaceShareDialog() {
        set({ workspaceShareDialogWorkspaceId: null });
      },
      setRightPanel(panel) {
        set({ rightPanel: panel });
      },
      setSelectedMessageId(id) {
        set({ selectedMessageId: cleanId(id) || null });
      },

      setSessionStatus(sessionId, status) {
        const id = cleanId(sessionId);
        if (!id) return;
        const value = (status ?? "").trim().toLowerCase() || "idle";
        const s = get();
        if (value === "idle") {
          set({
            sessionStatusById: without(s.sessionStatusById, id),
            sessionRunStartedAtById: without(s.sessionRunStartedAtById, id),
          });
          return;
        }
        set({
          sessionStatusById: { ...s.sessionStatusById, [id]: value },
          sessionRunStartedAtById:
            id in s.sessionRunStartedAtById
              ? s.sessionRunStartedAtById
              : { ...s.sessionRunStartedAtById, [id]: now() },
        });
      },
      clearSessionStatus(sessionId) {
        const id = cleanId(sessionId);
        if (!id) return;
        const s = get();
        set({
          sessionStatusById: without(s.sessionStatusById, id),
          sessionRunStartedAtById: without(s.sessionRunStartedAtById, id),
        });
      },
      appendSessionErrorTurn: appendTurn,
      clearSessionErrorTurns(sessionId) {
        const id = cleanId(sessionId);
        if (!id) return;
        set({ sessionErrorTurnsById: without(get().sessionErrorTurnsById, id) });
      },
      reportSessionSubmitTimeout(sessionId, message, afterMessageID) {
        const id = cleanId(sessionId);
        if (!id) return;
        cancelReport(id);
        const report: SubmitReport = {
          text: message,
          afterMessageID: afterMessageID ?? null,
          reportedAt: now(),
          timer: null,
        };
        report.timer = setTimeout(() => {
          report.timer = null;
          if (reports.get(id) !== report) return;
          appendTurn(id, { text: report.text, afterMessageID: report.afterMessageID, kind: "request-timeout" });
        }, SUBMIT_TIMEOUT_MS);
        reports.set(id, report);
      },
      confirmSessionSubmitProgress(sessionId, messageID) {
        const id = cleanId(sessionId);
        if (!id) return;
        const report = reports.get(id);
        if (!report) return;
        if (messageID && messageID === report.afterMessageID) return;
        cancelReport(id);
        const turns = get().sessionErrorTurnsById[id];
        if (!turns) return;
        const kept = turns.filter(
          (t) =>
            !(
              t.kind === "request-timeout" &&
              t.text === report.text &&
              t.afterMessageID === report.afterMessageID &&
              t.time >= report.reportedAt
            ),
        );
        if (kept.length !== turns.length) {
          set({
            sessionErrorTurnsById:
              kept.length > 0
                ? { ...get().sessionErrorTurnsById, [id]: kept }
                : without(get().sessionErrorTurnsById, id),
          });
        }
      },
      clearPendingSessionSubmitTimeout(sessionId) {
        const id = cleanId(sessionId);
        if (id) cancelReport(id);
      },
      rememberLastSubmittedPrompt(sessionId, prompt) {
        const id = cleanId(sessionId);
        if (!id) return;
        set({ lastSubmittedPromptBySession: { ...get().lastSubmittedPromptBySession, [id]: prompt } });
      },
      clearLastSubmittedPrompt(sessionId) {
        const id = cleanId(sessionId);
        if (!id) return;
        set({ lastSubmittedPromptBySession: without(get().lastSubmittedPromptBySession, id) });
      },
      rememberPendingSlashCommand(sessionId, record) {
        const id = cleanId(sessionId);
        if (!id) return;
        set({ pendingSlashCommandBySession: { ...get().pendingSlashCommandBySession, [id]: record } });
      },
      rememberSlashCommandForMessage(messageId, record) {
        const id = cleanId(messageId);
        if (!id) return;
        set({ slashCommandByMessageId: { ...get().slashCommandByMessageId, [id]: record } });
      },
      attachPendingSlashCommandToMessage(sessionId, messageId) {
        const sid = cleanId(sessionId);
        const mid = cleanId(messageId);
        if (!sid || !mid) return;
        const s = get();
        const record = s.pendingSlashCommandBySession[sid];
        if (!record) return;
        set({
          pendingSlashCommandBySession: without(s.pendingSlashCommandBySession, sid),
          slashCommandByMessageId: { ...s.slashCommandByMessageId, [mid]: record },
        });
      },
      clearSessionSlashCommands(sessionId) {
        const id = cleanId(sessionId);
        if (!id) return;
        const s = get();
        const byMessage = Object.fromEntries(
          Object.entries(s.slashCommandByMessageId).filter(([, r]) => r.sessionID !== id),
        );
        set({ pendingSlashCommandBySession: without(s.pendingSlashCommandBySession, id), slashCommandByMessageId: byMessage });
      },

      markReloadRequired(reason, trigger) {
        const r = get().reload;
        set({
          reload: {
            ...r,
            pending: true,
            reasons: r.reasons.includes(reason) ? r.reasons : [...r.reasons, reason],
            trigger: trigger ?? r.trigger,
            lastTriggeredAt: now(),
          },
        });
      },
      requestReloadApply() {
        set({ reload: { ...get().reload, applyRequestedAt: now() } });
      },
      clearReloadRequired() {
        set({ reload: initialReload() });
      },

      setComposerMode(mode) {
        set({ composer: { ...get().composer, mode } });
      },
      setComposerText(text) {
        set({ composer: { ...get().composer, text } });
      },
      appendComposerText(text) {
        const composer = get().composer;
        const joined = composer.text ? `${composer.text}\n${text}` : text;
        set({ composer: { ...composer, text: joined.trim() } });
      },
      clearComposer() {
        set({ composer: { ...get().composer, text: "", activeRunSessionId: null } });
      },
      setActiveRunSessionId(sessionId) {
        set({ composer: { ...get().composer, activeRunSessionId: cleanId(sessionId) || null } });
      },
      setComposerAgent(agent, sessionId) {
        setControl("agent", agent, sessionId);
      },
      setComposerModelRef(modelRef, sessionId) {
        setControl("modelRef", modelRef, sessionId);
      },
      setComposerVariant(variant, sessionId) {
        setControl("variant", variant, sessionId);
      },
      rememberComposerControls(sessionId, controls) {
        const id = cleanId(sessionId);
        if (!id) return;
        const composer = get().composer;
        const value: ComposerControls = {
          agent: normalizeControl(controls.agent),
          modelRef: normalizeControl(controls.modelRef),
          variant: normalizeControl(controls.variant),
        };
        set({ composer: { ...composer, sessionControls: { ...composer.sessionControls, [id]: value } } });
      },
      hydrateComposerSessionControls(sessionId, controls) {
        const id = cleanId(sessionId);
        if (!id) return;
        const composer = get().composer;
        const current = composer.sessionControls[id] ?? emptyControls();
        const value: ComposerControls = {
          agent: current.agent ?? normalizeControl(controls.agent),
          modelRef: current.modelRef ?? normalizeControl(controls.modelRef),
          variant: current.variant ?? normalizeControl(controls.variant),
        };
        if (value.agent === current.agent && value.modelRef === current.modelRef && value.variant === current.variant) {
          if (id in composer.sessionControls) return;
        }
        set({ composer: { ...composer, sessionControls: { ...composer.sessionControls, [id]: value } } });
      },
      resetAfterAuthExit() {
        cancelAllReports();
        set({
          ...workspaceResetState(get().composer),
          fontZoom: 1,
          selectedWorkspaceId: null,
          rightPanel: "overview",
          composer: {
            mode: "prompt",
            text: "",
            activeRunSessionId: null,
            draftControls: emptyControls(),
            sessionControls: {},
          },
        });
      },
    };
  });
}
