// What the screens point at: the selected message, the right panel and the workspace share dialog.
import { cleanId, type SliceTools } from "./slice";

export interface ViewState {
  selectedMessageId: string | null;
  workspaceShareDialogWorkspaceId: string | null;
  rightPanel: string;
}

export interface ViewActions {
  openWorkspaceShareDialog: (workspaceId: string) => void;
  closeWorkspaceShareDialog: () => void;
  setRightPanel: (panel: string) => void;
  setSelectedMessageId: (id: string | null) => void;
}

export type ViewSlice = ViewState & ViewActions;

export const initialView = (): ViewState => ({
  selectedMessageId: null,
  workspaceShareDialogWorkspaceId: null,
  rightPanel: "overview",
});

/** The right panel stays as it was in another workspace; the rest points into the old one. */
export const viewForAnotherWorkspace = (): Omit<ViewState, "rightPanel"> => ({
  selectedMessageId: null,
  workspaceShareDialogWorkspaceId: null,
});

export function createViewSlice({ set }: SliceTools<ViewSlice>): ViewSlice {
  return {
    ...initialView(),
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
  };
}
