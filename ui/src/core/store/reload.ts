// Whether the engine must be reloaded to pick up a configuration change, and why.
import type { SliceTools } from "./slice";

export interface ReloadTrigger {
  type: string;
  name?: string | null;
  path?: string | null;
  action?: string | null;
}

export interface ReloadState {
  pending: boolean;
  reasons: string[];
  trigger: ReloadTrigger | null;
  lastTriggeredAt: number | null;
  applyRequestedAt: number | null;
}

export interface ReloadSliceState {
  reload: ReloadState;
}

export interface ReloadActions {
  markReloadRequired: (reason: string, trigger?: ReloadTrigger | null) => void;
  requestReloadApply: () => void;
  clearReloadRequired: () => void;
}

export type ReloadSlice = ReloadSliceState & ReloadActions;

export const initialReload = (): ReloadState => ({
  pending: false,
  reasons: [],
  trigger: null,
  lastTriggeredAt: null,
  applyRequestedAt: null,
});

export function createReloadSlice({ set, get, now }: SliceTools<ReloadSlice>): ReloadSlice {
  return {
    reload: initialReload(),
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
  };
}
