import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { KEYS } from "../prefs";
import { memoryKeyValue } from "../storage";
import { SUBMIT_TIMEOUT_MS } from "./errorTurns";
import type { SlashCommandRecord } from "./slashCommands";
import { createInterfaceStore } from "./store";

function makeStore(initial: Record<string, string> = {}, opts: { desktop?: boolean; macos?: boolean } = {}) {
  const storage = memoryKeyValue(initial);
  let clock = 1_000;
  const store = createInterfaceStore({
    storage,
    desktop: opts.desktop ?? true,
    macos: opts.macos ?? false,
    now: () => clock,
  });
  return { store, storage, tick: (ms: number) => (clock += ms) };
}

describe("initial values from persisted keys", () => {
  it.each([
    [
      "nothing stored",
      {},
      {
        density: "compact",
        fontZoom: 1,
        themeMode: "system",
        engineRuntime: "quillion-orchestrator",
        opencodeEnableExa: false,
        showThinking: false,
        startupPreference: null,
        engineCustomBinPath: "",
      },
    ],
    ["comfortable density", { [KEYS.density]: "comfortable" }, { density: "comfortable" }],
    ["unknown density is compact", { [KEYS.density]: "roomy" }, { density: "compact" }],
    ["zoom out of range is clamped", { [KEYS.fontZoom]: "3" }, { fontZoom: 1.6 }],
    ["zoom not a number reads as absent", { [KEYS.fontZoom]: "abc" }, { fontZoom: 1 }],
    ["zoom Infinity reads as absent", { [KEYS.fontZoom]: "Infinity" }, { fontZoom: 1 }],
    ["corrupt theme reads as system", { [KEYS.theme]: "purple" }, { themeMode: "system" }],
    ['exa only for "1"', { [KEYS.opencodeEnableExa]: "true" }, { opencodeEnableExa: false }],
    ["exa on", { [KEYS.opencodeEnableExa]: "1" }, { opencodeEnableExa: true }],
    ["runtime direct", { [KEYS.engineRuntime]: "direct" }, { engineRuntime: "direct" }],
    ["hidden title bar kept on linux desktop", { [KEYS.hideTitlebar]: "true" }, { hideTitlebar: true }],
  ])("%s", (_name, stored, expected) => {
    const { store } = makeStore(stored);
    expect(store.getState()).toMatchObject(expected);
  });

  it("engine source defaults by mode", () => {
    expect(makeStore({}, { desktop: true }).store.getState().engineSource).toBe("sidecar");
    expect(makeStore({}, { desktop: false }).store.getState().engineSource).toBe("path");
    expect(makeStore({ [KEYS.engineSource]: "custom" }, { desktop: false }).store.getState().engineSource).toBe("custom");
  });

  it.each([
    ["macOS", { desktop: true, macos: true }],
    ["web preview", { desktop: false, macos: false }],
  ])("a stored hidden title bar is reset on %s", (_n, opts) => {
    const { store, storage } = makeStore({ [KEYS.hideTitlebar]: "true" }, opts);
    expect(store.getState().hideTitlebar).toBe(false);
    expect(storage.get(KEYS.hideTitlebar)).toBe("false");
  });
});

describe("legacy migrations", () => {
  it.each([
    ["current key wins", { "quillion.startupPref": "local", "quillion.modePref": "client" }, "local"],
    ["modePref client means server", { "quillion.modePref": "client" }, "server"],
    ["modePref host means local", { "quillion.modePref": "host" }, "local"],
    ["oldest key", { quillion_mode_pref: "server" }, "server"],
    ["junk is absent", { "quillion.modePref": "maybe" }, null],
  ])("startup preference: %s", (_n, stored, expected) => {
    expect(makeStore(stored).store.getState().startupPreference).toBe(expected);
  });

  it("writing the startup preference removes both legacy keys", () => {
    const { store, storage } = makeStore({ "quillion.modePref": "client", quillion_mode_pref: "host" });
    expect(store.getState().startupPreference).toBe("server");
    store.getState().setStartupPreference("local");
    expect(storage.dump()).toEqual(expect.objectContaining({ "quillion.startupPref": "local" }));
    expect(storage.get("quillion.modePref")).toBeNull();
    expect(storage.get("quillion_mode_pref")).toBeNull();
    store.getState().setStartupPreference(null);
    expect(storage.get("quillion.startupPref")).toBeNull();
  });

  it.each([
    ["text 1", { "quillion.ui.showThinking": "1" }, true],
    ["text false", { "quillion.ui.showThinking": "false" }, false],
    ["global preferences object", { "quillion.global.dat:local.preferences": '{"showThinking":true}' }, true],
    ["older preferences object", { "quillion.preferences": '{"showThinking":true}' }, true],
    [
      "first object wins",
      { "quillion.global.dat:local.preferences": '{"showThinking":false}', "quillion.preferences": '{"showThinking":true}' },
      false,
    ],
    [
      "object without the member falls through",
      { "quillion.global.dat:local.preferences": '{"x":1}', "quillion.showThinking": "true" },
      true,
    ],
    ["corrupt JSON falls through", { "quillion.preferences": "{nope", "quillion.showThinking": "0" }, false],
    ["nothing", {}, false],
  ])("thinking flag: %s", (_n, stored, expected) => {
    const { store, storage } = makeStore(stored);
    expect(store.getState().showThinking).toBe(expected);
    expect(storage.get(KEYS.showThinking)).toBe(JSON.stringify(expected));
  });
});

describe("preference writes", () => {
  it("each setter writes its key", () => {
    const { store, storage } = makeStore();
    const s = store.getState();
    s.setDensity("comfortable");
    s.setFontZoom(1.234);
    s.setThemeMode("dark");
    s.setShowThinking(true);
    s.setEngineSource("custom");
    s.setEngineRuntime("direct");
    s.setOpencodeEnableExa(false);
    s.setHideTitlebar(true);
    expect(storage.dump()).toMatchObject({
      [KEYS.density]: "comfortable",
      [KEYS.fontZoom]: "1.23",
      [KEYS.theme]: "dark",
      [KEYS.showThinking]: "true",
      [KEYS.engineSource]: "custom",
      [KEYS.engineRuntime]: "direct",
      [KEYS.opencodeEnableExa]: "0",
      [KEYS.hideTitlebar]: "true",
    });
    expect(store.getState().fontZoom).toBe(1.23);
  });

  it("custom binary path is trimmed and an empty one removes the key", () => {
    const { store, storage } = makeStore();
    store.getState().setEngineCustomBinPath("  /opt/opencode  ");
    expect(storage.get(KEYS.engineCustomBinPath)).toBe("/opt/opencode");
    store.getState().setEngineCustomBinPath("   ");
    expect(storage.get(KEYS.engineCustomBinPath)).toBeNull();
    expect(store.getState().engineCustomBinPath).toBe("");
  });

  it("a storage that throws never breaks the store", () => {
    const broken = {
      get: () => {
        throw new Error("denied");
      },
      set: () => {
        throw new Error("denied");
      },
      remove: () => {
        throw new Error("denied");
      },
    };
    // The store only ever sees storage through the never-throwing wrapper.
    return import("../storage").then(({ safeStorage }) => {
      const kv = safeStorage(() => broken as unknown as Storage);
      const store = createInterfaceStore({ storage: kv, desktop: true, macos: false });
      expect(store.getState().themeMode).toBe("system");
      expect(() => store.getState().setThemeMode("dark")).not.toThrow();
    });
  });
});

const slash = (sessionID: string, command = "review"): SlashCommandRecord => ({
  command,
  arguments: "",
  display: `/${command}`,
  sessionID,
  submittedAt: 1,
});

describe("session run state", () => {
  it("status is trimmed and lower-cased; idle removes status and start time", () => {
    const { store, tick } = makeStore();
    store.getState().setSessionStatus(" s1 ", " Running ");
    expect(store.getState().sessionStatusById).toEqual({ s1: "running" });
    const started = store.getState().sessionRunStartedAtById.s1;
    tick(50);
    store.getState().setSessionStatus("s1", "retry");
    expect(store.getState().sessionRunStartedAtById.s1).toBe(started);
    store.getState().setSessionStatus("s1", "");
    expect(store.getState().sessionStatusById).toEqual({});
    expect(store.getState().sessionRunStartedAtById).toEqual({});
  });

  it("operations given an empty id do nothing", () => {
    const { store } = makeStore();
    const before = store.getState();
    const s = store.getState();
    s.setSessionStatus("  ", "running");
    s.appendSessionErrorTurn("", { text: "x", kind: "error" });
    s.rememberLastSubmittedPrompt(" ", { text: "x", attachments: [] });
    s.rememberSlashCommandForMessage("", slash("s1"));
    s.rememberComposerControls("", { agent: "build" });
    expect(store.getState().sessionStatusById).toBe(before.sessionStatusById);
    expect(store.getState().sessionErrorTurnsById).toBe(before.sessionErrorTurnsById);
    expect(store.getState().lastSubmittedPromptBySession).toBe(before.lastSubmittedPromptBySession);
    expect(store.getState().slashCommandByMessageId).toBe(before.slashCommandByMessageId);
    expect(store.getState().composer).toBe(before.composer);
  });

  it("error turns: ids, and a repeat of the last turn is skipped", () => {
    const { store, tick } = makeStore();
    const s = store.getState();
    s.appendSessionErrorTurn("s1", { text: "boom", afterMessageID: "m1", kind: "error" });
    s.appendSessionErrorTurn("s1", { text: "boom", afterMessageID: "m1", kind: "error" });
    tick(5);
    s.appendSessionErrorTurn("s1", { text: "boom", afterMessageID: "m2", kind: "error" });
    const turns = store.getState().sessionErrorTurnsById.s1;
    expect(turns.map((t) => t.id)).toEqual(["session-error:s1:1000:0", "session-error:s1:1005:1"]);
    s.clearSessionErrorTurns("s1");
    expect(store.getState().sessionErrorTurnsById).toEqual({});
  });

  it("slash records move from the session to the message and are cleared by session", () => {
    const { store } = makeStore();
    const s = store.getState();
    s.rememberPendingSlashCommand("s1", slash("s1"));
    s.attachPendingSlashCommandToMessage("s1", "m9");
    expect(store.getState().pendingSlashCommandBySession).toEqual({});
    expect(store.getState().slashCommandByMessageId.m9.display).toBe("/review");
    s.rememberSlashCommandForMessage("m10", slash("s2", "fix"));
    s.clearSessionSlashCommands("s1");
    expect(Object.keys(store.getState().slashCommandByMessageId)).toEqual(["m10"]);
  });
});

describe("submit time-outs", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("appends one request-timeout turn after 12 s without progress", () => {
    const { store } = makeStore();
    store.getState().reportSessionSubmitTimeout("s1", "Request timed out.", "m1");
    vi.advanceTimersByTime(SUBMIT_TIMEOUT_MS - 1);
    expect(store.getState().sessionErrorTurnsById.s1).toBeUndefined();
    vi.advanceTimersByTime(1);
    expect(store.getState().sessionErrorTurnsById.s1).toMatchObject([
      { kind: "request-timeout", text: "Request timed out.", afterMessageID: "m1" },
    ]);
  });

  it("progress before the timer cancels it; progress for the same message does not", () => {
    const { store } = makeStore();
    store.getState().reportSessionSubmitTimeout("s1", "Request timed out.", "m1");
    store.getState().confirmSessionSubmitProgress("s1", "m1");
    vi.advanceTimersByTime(SUBMIT_TIMEOUT_MS);
    expect(store.getState().sessionErrorTurnsById.s1).toHaveLength(1);

    store.getState().clearSessionErrorTurns("s1");
    store.getState().reportSessionSubmitTimeout("s1", "Request timed out.", "m1");
    store.getState().confirmSessionSubmitProgress("s1");
    vi.advanceTimersByTime(SUBMIT_TIMEOUT_MS);
    expect(store.getState().sessionErrorTurnsById.s1).toBeUndefined();
  });

  it("progress after the turn was appended removes that turn", () => {
    const { store } = makeStore();
    store.getState().reportSessionSubmitTimeout("s1", "Request timed out.", "m1");
    vi.advanceTimersByTime(SUBMIT_TIMEOUT_MS);
    expect(store.getState().sessionErrorTurnsById.s1).toHaveLength(1);
    store.getState().confirmSessionSubmitProgress("s1", "m2");
    expect(store.getState().sessionErrorTurnsById.s1).toBeUndefined();
  });

  it("a newer report replaces the older one", () => {
    const { store } = makeStore();
    store.getState().reportSessionSubmitTimeout("s1", "first", "m1");
    vi.advanceTimersByTime(6_000);
    store.getState().reportSessionSubmitTimeout("s1", "second", "m1");
    vi.advanceTimersByTime(6_000);
    expect(store.getState().sessionErrorTurnsById.s1).toBeUndefined();
    vi.advanceTimersByTime(6_000);
    expect(store.getState().sessionErrorTurnsById.s1.map((t) => t.text)).toEqual(["second"]);
  });

  it("selecting another workspace cancels pending time-outs", () => {
    const { store } = makeStore();
    store.getState().reportSessionSubmitTimeout("s1", "Request timed out.", null);
    store.getState().setSelectedWorkspaceId("ws_2");
    vi.advanceTimersByTime(SUBMIT_TIMEOUT_MS * 2);
    expect(store.getState().sessionErrorTurnsById).toEqual({});
  });
});

describe("workspace selection and sign-out", () => {
  function busyStore() {
    const made = makeStore();
    const s = made.store.getState();
    s.setSelectedWorkspaceId("ws_1");
    s.setSessionStatus("s1", "running");
    s.appendSessionErrorTurn("s1", { text: "x", kind: "error" });
    s.rememberLastSubmittedPrompt("s1", { text: "hi", attachments: [] });
    s.rememberPendingSlashCommand("s1", slash("s1"));
    s.rememberSlashCommandForMessage("m1", slash("s1"));
    s.setSelectedMessageId("m1");
    s.openWorkspaceShareDialog("ws_1");
    s.markReloadRequired("skills");
    s.setComposerMode("shell");
    s.setComposerText("draft");
    s.setActiveRunSessionId("s1");
    s.setComposerAgent("build");
    s.setComposerModelRef("openai/gpt", "s1");
    s.setRightPanel("files");
    s.setFontZoom(1.4);
    return made;
  }

  it("selecting another workspace resets session state but keeps composer mode and text", () => {
    const { store } = busyStore();
    store.getState().setSelectedWorkspaceId("ws_2");
    expect(store.getState()).toMatchObject({
      selectedWorkspaceId: "ws_2",
      sessionStatusById: {},
      sessionRunStartedAtById: {},
      sessionErrorTurnsById: {},
      lastSubmittedPromptBySession: {},
      pendingSlashCommandBySession: {},
      slashCommandByMessageId: {},
      selectedMessageId: null,
      workspaceShareDialogWorkspaceId: null,
      reload: { pending: false, reasons: [], trigger: null, lastTriggeredAt: null, applyRequestedAt: null },
      rightPanel: "files",
      composer: {
        mode: "shell",
        text: "draft",
        activeRunSessionId: null,
        draftControls: { agent: null, modelRef: null, variant: null },
        sessionControls: {},
      },
    });
  });

  it("resetAfterAuthExit also resets zoom, selection, panel and the whole composer; the stored zoom stays", () => {
    const { store, storage } = busyStore();
    store.getState().resetAfterAuthExit();
    expect(store.getState()).toMatchObject({
      fontZoom: 1,
      selectedWorkspaceId: null,
      rightPanel: "overview",
      sessionStatusById: {},
      composer: { mode: "prompt", text: "", activeRunSessionId: null, sessionControls: {} },
    });
    expect(storage.get(KEYS.fontZoom)).toBe("1.4");
  });

  it("share dialog ignores an empty id", () => {
    const { store } = makeStore();
    store.getState().openWorkspaceShareDialog("  ");
    expect(store.getState().workspaceShareDialogWorkspaceId).toBeNull();
    store.getState().openWorkspaceShareDialog("ws_1");
    store.getState().closeWorkspaceShareDialog();
    expect(store.getState().workspaceShareDialogWorkspaceId).toBeNull();
  });
});

describe("reload and composer", () => {
  it("markReloadRequired adds each reason once and updates trigger and time", () => {
    const { store, tick } = makeStore();
    store.getState().markReloadRequired("skills", { type: "skill", name: "a" });
    tick(10);
    store.getState().markReloadRequired("skills");
    store.getState().markReloadRequired("config", { type: "config", name: "opencode.json" });
    expect(store.getState().reload).toMatchObject({
      pending: true,
      reasons: ["skills", "config"],
      trigger: { type: "config", name: "opencode.json" },
      lastTriggeredAt: 1010,
      applyRequestedAt: null,
    });
    store.getState().requestReloadApply();
    expect(store.getState().reload.applyRequestedAt).toBe(1010);
    store.getState().clearReloadRequired();
    expect(store.getState().reload.pending).toBe(false);
  });

  it.each([
    ["", "next", "next"],
    ["first", "second", "first\nsecond"],
    ["  ", "  x  ", "x"],
  ])("appendComposerText(%j + %j)", (start, add, expected) => {
    const { store } = makeStore();
    store.getState().setComposerText(start);
    store.getState().appendComposerText(add);
    expect(store.getState().composer.text).toBe(expected);
  });

  it("controls: draft without session id, per session with one; values trimmed, blank is null", () => {
    const { store } = makeStore();
    const s = store.getState();
    s.setComposerAgent("  build ");
    s.setComposerVariant("   ", null);
    s.setComposerModelRef("anthropic/claude", "s1");
    expect(store.getState().composer.draftControls).toEqual({ agent: "build", modelRef: null, variant: null });
    expect(store.getState().composer.sessionControls.s1).toEqual({ agent: null, modelRef: "anthropic/claude", variant: null });
  });

  it("hydrate fills only null controls; remember replaces them", () => {
    const { store } = makeStore();
    const s = store.getState();
    s.setComposerAgent("plan", "s1");
    s.hydrateComposerSessionControls("s1", { agent: "build", modelRef: "openai/gpt-5", variant: "high" });
    expect(store.getState().composer.sessionControls.s1).toEqual({ agent: "plan", modelRef: "openai/gpt-5", variant: "high" });
    s.rememberComposerControls("s1", { agent: "build" });
    expect(store.getState().composer.sessionControls.s1).toEqual({ agent: "build", modelRef: null, variant: null });
  });

  it("clearComposer empties the text and the followed run", () => {
    const { store } = makeStore();
    store.getState().setComposerText("x");
    store.getState().setActiveRunSessionId("s1");
    store.getState().clearComposer();
    expect(store.getState().composer).toMatchObject({ text: "", activeRunSessionId: null });
  });
});
