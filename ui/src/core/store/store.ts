// The one interface store, composed of its slices; switching workspace and signing out span them all.
import { createStore, type StoreApi } from "zustand/vanilla";
import {
  composerForAnotherWorkspace,
  createComposerSlice,
  initialComposer,
  type ComposerActions,
  type ComposerSliceState,
  type ComposerState,
} from "./composer";
import { createErrorTurnsSlice, initialErrorTurns, type ErrorTurnsActions, type ErrorTurnsState } from "./errorTurns";
import { createPreferencesSlice, type PreferencesActions, type PreferencesState } from "./preferences";
import { createReloadSlice, initialReload, type ReloadActions, type ReloadSliceState } from "./reload";
import { createRunStatusSlice, initialRunStatus, type RunStatusActions, type RunStatusState } from "./runStatus";
import type { SliceTools, StoreEnv } from "./slice";
import { createSlashCommandsSlice, initialSlashCommands, type SlashCommandsActions, type SlashCommandsState } from "./slashCommands";
import { createViewSlice, initialView, viewForAnotherWorkspace, type ViewActions, type ViewState } from "./view";

export interface WorkspaceSelectionState {
  selectedWorkspaceId: string | null;
}

export interface WorkspaceSelectionActions {
  setSelectedWorkspaceId: (id: string | null) => void;
  resetAfterAuthExit: () => void;
}

export type InterfaceState = PreferencesState &
  WorkspaceSelectionState &
  RunStatusState &
  ErrorTurnsState &
  SlashCommandsState &
  ViewState &
  ReloadSliceState &
  ComposerSliceState;

export type InterfaceActions = PreferencesActions &
  WorkspaceSelectionActions &
  RunStatusActions &
  ErrorTurnsActions &
  SlashCommandsActions &
  ViewActions &
  ReloadActions &
  ComposerActions;

export type InterfaceStore = InterfaceState & InterfaceActions;

/** Session-scoped state cleared whenever another workspace is selected. */
function workspaceResetState(composer: ComposerState): Partial<InterfaceState> {
  return {
    ...initialRunStatus(),
    ...initialErrorTurns(),
    ...initialSlashCommands(),
    ...viewForAnotherWorkspace(),
    reload: initialReload(),
    composer: composerForAnotherWorkspace(composer),
  };
}

export function createInterfaceStore(env: StoreEnv): StoreApi<InterfaceStore> {
  const now = env.now ?? Date.now;

  return createStore<InterfaceStore>()((set, get) => {
    const tools: SliceTools<InterfaceStore> = { set, get, now };
    const errorTurns = createErrorTurnsSlice(tools);

    return {
      ...createPreferencesSlice(tools, env),
      ...createRunStatusSlice(tools),
      ...errorTurns.slice,
      ...createSlashCommandsSlice(tools),
      ...createViewSlice(tools),
      ...createReloadSlice(tools),
      ...createComposerSlice(tools),
      selectedWorkspaceId: null,

      setSelectedWorkspaceId(id) {
        const next = id && id.trim() ? id.trim() : null;
        if (next === get().selectedWorkspaceId) return;
        errorTurns.cancelAllReports();
        set({ selectedWorkspaceId: next, ...workspaceResetState(get().composer) });
      },
      resetAfterAuthExit() {
        errorTurns.cancelAllReports();
        set({
          ...workspaceResetState(get().composer),
          ...initialView(),
          fontZoom: 1,
          selectedWorkspaceId: null,
          composer: initialComposer(),
        });
      },
    };
  });
}
