import { createStore } from "zustand/vanilla";

export const NOTICE_MS = 2400;

export interface ComposerNotice {
  title: string;
  description?: string;
  tone: "info" | "success" | "warning" | "error";
  action?: { label: string; run: () => void };
}

/** The composer's one-line notice; a newer notice replaces the old one and each clears after 2400 ms. */
export const noticeStore = createStore<{ notice: ComposerNotice | null }>()(() => ({ notice: null }));
let timer: ReturnType<typeof setTimeout> | null = null;

export function showNotice(notice: ComposerNotice) {
  if (timer) clearTimeout(timer);
  noticeStore.setState({ notice });
  timer = setTimeout(() => {
    timer = null;
    noticeStore.setState({ notice: null });
  }, NOTICE_MS);
}

export function clearNotice() {
  if (timer) clearTimeout(timer);
  timer = null;
  noticeStore.setState({ notice: null });
}

export {
  FOCUS_PROMPT_EVENT,
  focusPrompt,
  holdComposerFocus,
  requestComposerFocus,
  takeComposerFocusRequest,
} from "../../core/composerFocus";
