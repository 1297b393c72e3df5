import type { CollapsedPaste } from "../contracts";

export const PASTE_COLLAPSE_LINES = 10;
const PLACEHOLDER = /\[pasted text (\d+)\]/g;

export function normaliseLineEnds(text: string): string {
  return text.replace(/\r\n?/g, "\n");
}

/** Pasted text worth collapsing: more than ten lines and not blank. */
export function shouldCollapse(text: string): boolean {
  const normal = normaliseLineEnds(text);
  return normal.trim().length > 0 && normal.split("\n").length > PASTE_COLLAPSE_LINES;
}

export function nextPasteNumber(text: string, pastes: CollapsedPaste[]): number {
  let max = 0;
  const scan = (s: string) => {
    for (const m of s.matchAll(PLACEHOLDER)) max = Math.max(max, Number(m[1]));
  };
  scan(text);
  for (const p of pastes) scan(p.label);
  return max + 1;
}

export function pasteId(now: number = Date.now(), random: () => number = Math.random): string {
  let suffix = "";
  for (let i = 0; i < 6; i++) suffix += Math.floor(random() * 36).toString(36);
  return `paste-${now.toString(36)}-${suffix}`;
}

export interface PasteResult {
  text: string;
  caret: number;
  pastes: CollapsedPaste[];
}

/** Inserts a placeholder for a long paste at the selection and keeps the pasted text aside. */
export function collapsePaste(
  text: string,
  selection: { start: number; end: number },
  pasted: string,
  pastes: CollapsedPaste[],
  id: string = pasteId(),
): PasteResult {
  const normal = normaliseLineEnds(pasted);
  const label = `[pasted text ${nextPasteNumber(text, pastes)}]`;
  const head = text.slice(0, selection.start);
  const next = head + label + text.slice(selection.end);
  const paste: CollapsedPaste = { id, label, text: normal, lines: normal.split("\n").length };
  return { text: next, caret: head.length + label.length, pastes: [...pastes, paste] };
}

/** Pastes whose placeholder is gone from the text are dropped. */
export function prunePastes(text: string, pastes: CollapsedPaste[]): CollapsedPaste[] {
  const kept = pastes.filter((p) => text.includes(p.label));
  return kept.length === pastes.length ? pastes : kept;
}

export function expandPaste(text: string, pastes: CollapsedPaste[], id: string): PasteResult {
  const paste = pastes.find((p) => p.id === id);
  if (!paste) return { text, caret: text.length, pastes };
  const at = text.indexOf(paste.label);
  const next = at < 0 ? text : text.slice(0, at) + paste.text + text.slice(at + paste.label.length);
  return { text: next, caret: at < 0 ? next.length : at + paste.text.length, pastes: pastes.filter((p) => p.id !== id) };
}

export function removePaste(text: string, pastes: CollapsedPaste[], id: string): PasteResult {
  const paste = pastes.find((p) => p.id === id);
  if (!paste) return { text, caret: text.length, pastes };
  const at = text.indexOf(paste.label);
  const next = at < 0 ? text : text.slice(0, at) + text.slice(at + paste.label.length);
  return { text: next, caret: at < 0 ? next.length : at, pastes: pastes.filter((p) => p.id !== id) };
}

/** Every placeholder replaced by its text, for sending. */
export function expandAllPastes(text: string, pastes: CollapsedPaste[]): string {
  let out = text;
  for (const p of pastes) out = out.split(p.label).join(p.text);
  return out;
}
