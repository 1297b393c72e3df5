import type { CollapsedPaste } from "../contracts";

// Until the data layer's draft store is wired in, drafts live in memory for the running window.
export interface Draft {
  text: string;
  pastes: CollapsedPaste[];
}

const drafts = new Map<string, Draft>();
const key = (workspaceId: string, sessionId: string) => `${workspaceId}\u0000${sessionId}`;

export function loadDraft(workspaceId: string, sessionId: string | null): Draft | null {
  if (!sessionId) return null;
  return drafts.get(key(workspaceId, sessionId)) ?? null;
}

export function saveDraft(workspaceId: string, sessionId: string | null, draft: Draft): void {
  if (!sessionId) return;
  if (!draft.text && draft.pastes.length === 0) drafts.delete(key(workspaceId, sessionId));
  else drafts.set(key(workspaceId, sessionId), draft);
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
