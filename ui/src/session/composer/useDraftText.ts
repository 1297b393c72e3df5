import { useCallback, useEffect, useState, type RefObject } from "react";
import { interfaceStore, useInterface } from "../../core/store/appStore";
import type { CollapsedPaste } from "../contracts";
import { loadDraft, peekCarriedText, saveDraft, takeCarriedText } from "./drafts";
import { prunePastes } from "./pastes";
import { detectTrigger, type Trigger } from "./triggers";

/**
 * The composer's text and collapsed pastes, saved as the session's draft on every change.
 * The screen keys the composer by workspace and session, so each mounts with that session's draft.
 */
export function useDraftText(
  workspaceId: string,
  sessionId: string | null,
  area: RefObject<HTMLTextAreaElement | null>,
  setTrigger: (trigger: Trigger | null) => void,
) {
  const text = useInterface((s) => s.composer.text);
  const [initial] = useState(() => {
    const carried = peekCarriedText();
    const draft = loadDraft(workspaceId, sessionId);
    return { text: carried ?? draft?.text ?? "", pastes: carried !== null ? [] : (draft?.pastes ?? []) };
  });
  const [pastes, setPastes] = useState<CollapsedPaste[]>(initial.pastes);
  useEffect(() => {
    takeCarriedText();
    const s = interfaceStore().getState();
    s.setComposerMode("prompt");
    s.setComposerText(initial.text);
  }, [initial]);

  /** Puts new text in place; with a caret, moves it there once rendered and looks for a trigger at it. */
  const commit = useCallback(
    (next: string, nextPastes: CollapsedPaste[] = pastes, caret?: number) => {
      const kept = prunePastes(next, nextPastes);
      interfaceStore().getState().setComposerText(next);
      setPastes(kept);
      saveDraft(workspaceId, sessionId, { text: next, pastes: kept });
      if (caret !== undefined) {
        requestAnimationFrame(() => {
          area.current?.setSelectionRange(caret, caret);
          if (area.current) setTrigger(detectTrigger(next, caret));
        });
      }
    },
    [pastes, workspaceId, sessionId, area, setTrigger],
  );

  /** After a send: the text is emptied, the run marker the send may have set is kept. */
  const clearSent = () => {
    interfaceStore().getState().setComposerText("");
    saveDraft(workspaceId, sessionId, { text: "", pastes: [] });
    setPastes([]);
  };

  return { text, pastes, commit, clearSent };
}
