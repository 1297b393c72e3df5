import { localKeyValue } from "../../core/storage";
import * as stored from "../api/drafts";
import type { CollapsedPaste } from "../contracts";

/** What the composer restores: its text and the pastes collapsed in it. */
export interface ComposerDraft {
  text: string;
  pastes: CollapsedPaste[];
}

// A new, not yet created session has no draft.
export function loadDraft(workspaceId: string, sessionId: string | null): ComposerDraft | null {
  if (!sessionId || !workspaceId) return null;
  const draft = stored.loadDraft(localKeyValue, workspaceId, sessionId);
  return draft ? { text: draft.text, pastes: draft.collapsedPastes } : null;
}

export function saveDraft(workspaceId: string, sessionId: string | null, draft: ComposerDraft): void {
  if (!sessionId || !workspaceId) return;
  stored.saveDraft(localKeyValue, workspaceId, sessionId, {
    text: draft.text,
    mode: "prompt",
    collapsedPastes: draft.pastes,
  });
}

// Text to put into the composer of the next session it opens (a starter's prompt), instead of that session's draft.
let carried: string | null = null;

export function carryIntoNextSession(text: string) {
  carried = text;
}

export function peekCarriedText(): string | null {
  return carried;
}

export function takeCarriedText(): string | null {
  const text = carried;
  carried = null;
  return text;
}
