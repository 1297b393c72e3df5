import { createStore } from "zustand/vanilla";

/** The session shown at "/session/$sessionId"; the event stream writes live parts only into it. */
export const openSessionStore = createStore<{ sessionId: string | null }>()(() => ({ sessionId: null }));

export function setOpenSession(sessionId: string | null) {
  if (openSessionStore.getState().sessionId !== sessionId) openSessionStore.setState({ sessionId });
}
