// Error turns shown in a session's transcript, the submit time-outs that add them, and the last prompt sent.
import { cleanId, without, type SliceTools } from "./slice";

export const SUBMIT_TIMEOUT_MS = 12_000;

export interface ErrorTurn {
  id: string;
  text: string;
  afterMessageID: string | null;
  time: number;
  kind: string;
}

export interface SubmittedPrompt {
  text: string;
  attachments: unknown[];
}

export interface ErrorTurnsState {
  sessionErrorTurnsById: Record<string, ErrorTurn[]>;
  lastSubmittedPromptBySession: Record<string, SubmittedPrompt>;
}

export interface ErrorTurnsActions {
  appendSessionErrorTurn: (sessionId: string, turn: { text: string; afterMessageID?: string | null; kind: string; time?: number }) => void;
  clearSessionErrorTurns: (sessionId: string) => void;
  reportSessionSubmitTimeout: (sessionId: string, message: string, afterMessageID?: string | null) => void;
  confirmSessionSubmitProgress: (sessionId: string, messageID?: string | null) => void;
  clearPendingSessionSubmitTimeout: (sessionId: string) => void;
  rememberLastSubmittedPrompt: (sessionId: string, prompt: SubmittedPrompt) => void;
  clearLastSubmittedPrompt: (sessionId: string) => void;
}

export type ErrorTurnsSlice = ErrorTurnsState & ErrorTurnsActions;

export const initialErrorTurns = (): ErrorTurnsState => ({ sessionErrorTurnsById: {}, lastSubmittedPromptBySession: {} });

interface SubmitReport {
  text: string;
  afterMessageID: string | null;
  reportedAt: number;
  timer: ReturnType<typeof setTimeout> | null;
}

/** The slice, and a way to drop every pending time-out (the timers live outside the state). */
export function createErrorTurnsSlice({ set, get, now }: SliceTools<ErrorTurnsSlice>): {
  slice: ErrorTurnsSlice;
  cancelAllReports: () => void;
} {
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

  const appendTurn: ErrorTurnsActions["appendSessionErrorTurn"] = (sessionId, turn) => {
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

  const slice: ErrorTurnsSlice = {
    ...initialErrorTurns(),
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
            kept.length > 0 ? { ...get().sessionErrorTurnsById, [id]: kept } : without(get().sessionErrorTurnsById, id),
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
  };
  return { slice, cancelAllReports };
}
