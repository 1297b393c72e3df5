import { useEffect, type RefObject } from "react";
import { clearNotice, FOCUS_PROMPT_EVENT } from "./notice";

/** Focuses the prompt, caret at the end, whenever the page asks; the notice goes with the composer. */
export function usePromptFocus(area: RefObject<HTMLTextAreaElement | null>) {
  useEffect(() => {
    const focus = () => {
      const el = area.current;
      if (!el) return;
      el.focus();
      el.setSelectionRange(el.value.length, el.value.length);
    };
    window.addEventListener(FOCUS_PROMPT_EVENT, focus);
    return () => window.removeEventListener(FOCUS_PROMPT_EVENT, focus);
  }, [area]);

  useEffect(() => clearNotice, []);
}
