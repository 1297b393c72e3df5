// Which sessions run, and since when.
import { cleanId, without, type SliceTools } from "./slice";

/** Run statuses of a session whose run is under way. */
export const LIVE_RUN_STATUSES: ReadonlySet<string> = new Set(["running", "retry", "sending"]);

/** The engine is trying the model again after a failure: which attempt, when the next one goes, and why. */
export interface RunRetry {
  attempt: number;
  /** When the next attempt goes, in ms since the epoch; null when the engine did not say. */
  next: number | null;
  message: string;
}

export interface RunStatusState {
  sessionStatusById: Record<string, string>;
  sessionRunStartedAtById: Record<string, number>;
  sessionRetryById: Record<string, RunRetry>;
}

export interface RunStatusActions {
  setSessionStatus: (sessionId: string, status: string) => void;
  clearSessionStatus: (sessionId: string) => void;
  /** Records (or with null forgets) the engine's retry state of a session's run. */
  setSessionRetry: (sessionId: string, retry: RunRetry | null) => void;
}

export type RunStatusSlice = RunStatusState & RunStatusActions;

export const initialRunStatus = (): RunStatusState => ({ sessionStatusById: {}, sessionRunStartedAtById: {}, sessionRetryById: {} });

export function createRunStatusSlice({ set, get, now }: SliceTools<RunStatusSlice>): RunStatusSlice {
  return {
    ...initialRunStatus(),
    setSessionStatus(sessionId, status) {
      const id = cleanId(sessionId);
      if (!id) return;
      const value = (status ?? "").trim().toLowerCase() || "idle";
      const s = get();
      if (value === "idle") {
        set({
          sessionStatusById: without(s.sessionStatusById, id),
          sessionRunStartedAtById: without(s.sessionRunStartedAtById, id),
          sessionRetryById: without(s.sessionRetryById, id),
        });
        return;
      }
      set({
        sessionStatusById: { ...s.sessionStatusById, [id]: value },
        sessionRetryById: value === "retry" ? s.sessionRetryById : without(s.sessionRetryById, id),
        sessionRunStartedAtById:
          id in s.sessionRunStartedAtById ? s.sessionRunStartedAtById : { ...s.sessionRunStartedAtById, [id]: now() },
      });
    },
    clearSessionStatus(sessionId) {
      const id = cleanId(sessionId);
      if (!id) return;
      const s = get();
      set({
        sessionStatusById: without(s.sessionStatusById, id),
        sessionRunStartedAtById: without(s.sessionRunStartedAtById, id),
        sessionRetryById: without(s.sessionRetryById, id),
      });
    },
    setSessionRetry(sessionId, retry) {
      const id = cleanId(sessionId);
      if (!id) return;
      const s = get();
      set({ sessionRetryById: retry ? { ...s.sessionRetryById, [id]: retry } : without(s.sessionRetryById, id) });
    },
  };
}
