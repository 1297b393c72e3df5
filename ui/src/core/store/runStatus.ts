// Which sessions run, and since when.
import { cleanId, without, type SliceTools } from "./slice";

/** Run statuses of a session whose run is under way. */
export const LIVE_RUN_STATUSES: ReadonlySet<string> = new Set(["running", "retry", "sending"]);

export interface RunStatusState {
  sessionStatusById: Record<string, string>;
  sessionRunStartedAtById: Record<string, number>;
}

export interface RunStatusActions {
  setSessionStatus: (sessionId: string, status: string) => void;
  clearSessionStatus: (sessionId: string) => void;
}

export type RunStatusSlice = RunStatusState & RunStatusActions;

export const initialRunStatus = (): RunStatusState => ({ sessionStatusById: {}, sessionRunStartedAtById: {} });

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
        });
        return;
      }
      set({
        sessionStatusById: { ...s.sessionStatusById, [id]: value },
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
      });
    },
  };
}
