// The composer's shared state: mode, text, the run it follows, and agent / model / variant per session.
import { cleanId, type SliceTools } from "./slice";

export interface ComposerControls {
  agent: string | null;
  modelRef: string | null;
  variant: string | null;
}

export type ComposerMode = "prompt" | "shell";

export interface ComposerState {
  mode: ComposerMode;
  text: string;
  activeRunSessionId: string | null;
  draftControls: ComposerControls;
  sessionControls: Record<string, ComposerControls>;
}

export interface ComposerSliceState {
  composer: ComposerState;
}

export interface ComposerActions {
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
}

export type ComposerSlice = ComposerSliceState & ComposerActions;

const emptyControls = (): ComposerControls => ({ agent: null, modelRef: null, variant: null });

export const initialComposer = (): ComposerState => ({
  mode: "prompt",
  text: "",
  activeRunSessionId: null,
  draftControls: emptyControls(),
  sessionControls: {},
});

/** Another workspace keeps what is being typed but none of the runs or choices of the last one. */
export const composerForAnotherWorkspace = (composer: ComposerState): ComposerState => ({
  ...composer,
  activeRunSessionId: null,
  draftControls: emptyControls(),
  sessionControls: {},
});

export function normalizeControl(value: string | null | undefined): string | null {
  if (typeof value !== "string") return null;
  const t = value.trim();
  return t ? t : null;
}

export function createComposerSlice({ set, get }: SliceTools<ComposerSlice>): ComposerSlice {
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

  return {
    composer: initialComposer(),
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
  };
}
