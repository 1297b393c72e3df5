// Asking the prompt for focus from anywhere in the page, including before the screen that shows it mounts.

export const FOCUS_PROMPT_EVENT = "quillion:focusPrompt";

export function focusPrompt() {
  window.dispatchEvent(new Event(FOCUS_PROMPT_EVENT));
}

// Set when the next composer to mount should take focus: a new session was asked for, or the
// composer that had focus is being replaced (the first message of a new session opens its session).
let focusOnMount = false;

/** Focuses the prompt shown now, and the next one to mount (the screen being navigated to). */
export function requestComposerFocus() {
  focusOnMount = true;
  focusPrompt();
}

export function takeComposerFocusRequest(): boolean {
  const pending = focusOnMount;
  focusOnMount = false;
  return pending;
}

export function holdComposerFocus() {
  focusOnMount = true;
}
