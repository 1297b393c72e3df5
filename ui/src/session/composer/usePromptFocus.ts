import { useEffect, type RefObject } from "react";
import { clearNotice, FOCUS_PROMPT_EVENT, holdComposerFocus, takeComposerFocusRequest } from "./notice";

/** Focuses the prompt, caret at the end, whenever the page asks; the notice goes with the composer. */
export function usePromptFocus(area: RefObject<HTMLTextAreaElement | null>) {
  useEffect(() => {
    const node = area.current;
    const focus = () => {
      const el = area.current;
      if (!el) return;
      el.focus();
      el.setSelectionRange(el.value.length, el.value.length);
    };
    if (takeComposerFocusRequest()) focus();
    window.addEventListener(FOCUS_PROMPT_EVENT, focus);
    return () => {
      window.removeEventListener(FOCUS_PROMPT_EVENT, focus);
      // The composer that replaces this one (its session just got created) keeps the person's focus.
      if (node && node.ownerDocument.activeElement === node) holdComposerFocus();
    };
  }, [area]);

  useEffect(() => clearNotice, []);
}
