import { useEffect, useState, type RefObject } from "react";
import { focusPrompt } from "../../core/composerFocus";

export const ARM_DELAY_MS = 400;

/** False for the first 400 ms after `key` appears, so a click meant for what was there before cannot answer. */
export function useArmed(key: string | null): boolean {
  const [armedKey, setArmedKey] = useState<string | null>(null);
  useEffect(() => {
    if (!key) return;
    const timer = setTimeout(() => setArmedKey(key), ARM_DELAY_MS);
    return () => clearTimeout(timer);
  }, [key]);
  return key !== null && armedKey === key;
}

/**
 * Moves focus to a card when `key` (a new request) appears, so a keyboard user lands on what needs an answer.
 * The card itself takes focus, not a button: nothing can be answered by a key meant for the composer, and
 * the buttons still wait for the arming delay. When the card goes while focus is in it, the prompt gets it back.
 */
export function useFocusOnAppear(ref: RefObject<HTMLElement | null>, key: string | null) {
  useEffect(() => {
    const el = ref.current;
    if (!key || !el) return;
    el.focus();
    return () => {
      const active = el.ownerDocument.activeElement;
      if (!active || active === el.ownerDocument.body || el.contains(active)) focusPrompt();
    };
  }, [ref, key]);
}
