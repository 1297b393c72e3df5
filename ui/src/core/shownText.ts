// Streamed text the person has seen is never replaced by less of it. The engine writes a text part's words
// only when the part ends, so an engine that died mid-answer (or a read made mid-stream) hands back the part
// shorter or empty; the words that were shown are kept here, in the cache and on this machine, until the
// engine's copy has caught up with them.
import type { Part } from "@opencode-ai/sdk/v2/client";
import { readJson, type KeyValue } from "./storage";

type Entry = { info: { id: string; role: string }; parts: Part[] };

/** Marks a part whose text is what was shown rather than the engine's (shorter) copy. */
export const SHOWN_MARK = "lanternaShown";

export const SHOWN_TEXT_KEY = "lanterna.session.shownText.v1";
const MAX_SESSIONS = 20;
const MAX_CHARS = 200_000;

interface KeptPart {
  messageId: string;
  part: Part;
}
type Kept = Record<string, Record<string, KeptPart>>;

type TextLike = Extract<Part, { type: "text" | "reasoning" }>;
const isTextLike = (p: Part): p is TextLike => (p.type === "text" || p.type === "reasoning") && typeof p.text === "string";

function marked(part: Part): Part {
  return Object.assign({}, part, { [SHOWN_MARK]: true });
}

export function isShownPart(part: Part): boolean {
  return (part as { [SHOWN_MARK]?: unknown })[SHOWN_MARK] === true;
}

function readKept(storage: KeyValue): Kept {
  const raw = readJson(storage, SHOWN_TEXT_KEY);
  return raw && typeof raw === "object" && !Array.isArray(raw) ? (raw as Kept) : {};
}

function writeKept(storage: KeyValue, kept: Kept) {
  const sessions = Object.keys(kept).filter((id) => Object.keys(kept[id] ?? {}).length > 0);
  if (sessions.length === 0) return storage.remove(SHOWN_TEXT_KEY);
  // The most recently written sessions are last; the oldest go first.
  const keep = sessions.slice(-MAX_SESSIONS);
  storage.set(SHOWN_TEXT_KEY, JSON.stringify(Object.fromEntries(keep.map((id) => [id, kept[id]]))));
}

/** Keeps the shown text of these parts of a session on this machine (a reload still has it). */
export function rememberShownText(storage: KeyValue, sessionId: string, items: KeptPart[]) {
  const worth = items.filter((k) => isTextLike(k.part) && k.part.text.trim() && k.part.text.length <= MAX_CHARS);
  if (!sessionId || worth.length === 0) return;
  const kept = readKept(storage);
  const session = { ...kept[sessionId] };
  for (const k of worth) {
    const known = session[k.part.id];
    if (known && isTextLike(known.part) && known.part.text.length >= (k.part as TextLike).text.length) continue;
    session[k.part.id] = { messageId: k.messageId, part: k.part };
  }
  delete kept[sessionId];
  kept[sessionId] = session;
  writeKept(storage, kept);
}

/** The unfinished answers' text parts of a list as shown: what a lost engine may not have written. */
export function unfinishedText(list: readonly Entry[] | undefined): KeptPart[] {
  const out: KeptPart[] = [];
  for (const m of list ?? []) {
    if (m.info.role !== "assistant" || (m.info as { time?: { completed?: number } }).time?.completed) continue;
    for (const p of m.parts) if (isTextLike(p) && p.text.trim()) out.push({ messageId: m.info.id, part: p });
  }
  return out;
}

/**
 * The engine's list with the text that was shown put back wherever the engine's copy is shorter (a prefix of
 * it) or missing from a message it still has. `shown` is the list on screen before; the session's kept parts
 * from this machine count as shown too. Kept parts the engine has caught up with are forgotten.
 */
export function withShownText<T extends Entry>(storage: KeyValue, sessionId: string, fresh: T[], shown: readonly T[] | undefined): T[] {
  const kept = readKept(storage);
  const stored = kept[sessionId] ?? {};
  const byPart = new Map<string, KeptPart>();
  for (const k of Object.values(stored)) if (k && isTextLike(k.part)) byPart.set(k.part.id, k);
  for (const k of shownTextParts(shown)) {
    const known = byPart.get(k.part.id);
    if (!known || (known.part as TextLike).text.length < (k.part as TextLike).text.length) byPart.set(k.part.id, k);
  }
  if (byPart.size === 0) return fresh;

  const caughtUp: string[] = [];
  const keptNow: KeptPart[] = [];
  let changed = false;
  const list = fresh.map((m) => {
    if (m.info.role !== "assistant") return m;
    const seen = new Set<string>();
    let parts = m.parts.map((p) => {
      const k = byPart.get(p.id);
      if (!k) return p;
      seen.add(p.id);
      const was = (k.part as TextLike).text;
      if (!isTextLike(p) || p.text.length >= was.length || !was.startsWith(p.text)) {
        if (p.id in stored) caughtUp.push(p.id);
        return p;
      }
      keptNow.push(k);
      return marked({ ...p, text: was });
    });
    const missing = [...byPart.values()].filter((k) => k.messageId === m.info.id && !seen.has(k.part.id));
    if (missing.length > 0) {
      keptNow.push(...missing);
      parts = [...parts, ...missing.map((k) => marked(k.part))];
    }
    if (missing.length === 0 && parts.every((p, i) => p === m.parts[i])) return m;
    changed = true;
    return { ...m, parts };
  });

  if (caughtUp.length > 0) {
    const left = { ...stored };
    for (const id of caughtUp) delete left[id];
    kept[sessionId] = left;
    writeKept(storage, kept);
  }
  if (keptNow.length > 0) rememberShownText(storage, sessionId, keptNow);
  return changed ? list : fresh;
}

function shownTextParts(shown: readonly Entry[] | undefined): KeptPart[] {
  const out: KeptPart[] = [];
  for (const m of shown ?? []) {
    if (m.info.role !== "assistant") continue;
    for (const p of m.parts) if (isTextLike(p) && p.text) out.push({ messageId: m.info.id, part: p });
  }
  return out;
}
