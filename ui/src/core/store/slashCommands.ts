// Slash commands sent from the composer, first by session and then by the message that answered them.
import { cleanId, without, type SliceTools } from "./slice";

export interface SlashCommandRecord {
  command: string;
  arguments: string;
  display: string;
  source?: string;
  sessionID: string;
  submittedAt: number;
}

export interface SlashCommandsState {
  pendingSlashCommandBySession: Record<string, SlashCommandRecord>;
  slashCommandByMessageId: Record<string, SlashCommandRecord>;
}

export interface SlashCommandsActions {
  rememberPendingSlashCommand: (sessionId: string, record: SlashCommandRecord) => void;
  rememberSlashCommandForMessage: (messageId: string, record: SlashCommandRecord) => void;
  attachPendingSlashCommandToMessage: (sessionId: string, messageId: string) => void;
  clearSessionSlashCommands: (sessionId: string) => void;
}

export type SlashCommandsSlice = SlashCommandsState & SlashCommandsActions;

export const initialSlashCommands = (): SlashCommandsState => ({
  pendingSlashCommandBySession: {},
  slashCommandByMessageId: {},
});

export function createSlashCommandsSlice({ set, get }: SliceTools<SlashCommandsSlice>): SlashCommandsSlice {
  return {
    ...initialSlashCommands(),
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
      const byMessage = Object.fromEntries(Object.entries(s.slashCommandByMessageId).filter(([, r]) => r.sessionID !== id));
      set({ pendingSlashCommandBySession: without(s.pendingSlashCommandBySession, id), slashCommandByMessageId: byMessage });
    },
  };
}
