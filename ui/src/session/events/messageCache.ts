// Immutable updates of one session's cached messages: only the touched message and part are
// new objects, so rows of untouched messages keep their identity and do not re-render.
import type { Message, Part } from "@opencode-ai/sdk/v2/client";
import type { MessageWithParts } from "../contracts";

type List = MessageWithParts[];

function created(info: Message): number {
  return info.time?.created ?? 0;
}

/** Creation order, ties by id. */
function before(a: Message, b: Message): boolean {
  const ta = created(a);
  const tb = created(b);
  return ta < tb || (ta === tb && a.id < b.id);
}

function indexOfMessage(list: List, id: string): number {
  // Live updates almost always touch the newest messages.
  for (let i = list.length - 1; i >= 0; i--) if (list[i].info.id === id) return i;
  return -1;
}

function replaceAt<T>(list: readonly T[], i: number, item: T): T[] {
  const next = list.slice();
  next[i] = item;
  return next;
}

function insertMessage(list: List, entry: MessageWithParts): List {
  let i = list.length;
  while (i > 0 && before(entry.info, list[i - 1].info)) i--;
  const next = list.slice();
  next.splice(i, 0, entry);
  return next;
}

/** The message's info replaced, or a new message without parts inserted in creation order. */
export function upsertMessageInfo(list: List, info: Message): List {
  const i = indexOfMessage(list, info.id);
  if (i < 0) return insertMessage(list, { info, parts: [] });
  return replaceAt(list, i, { info, parts: list[i].parts });
}

export function removeMessage(list: List, messageId: string): List {
  const i = indexOfMessage(list, messageId);
  if (i < 0) return list;
  const next = list.slice();
  next.splice(i, 1);
  return next;
}

function withPart(parts: Part[], part: Part): Part[] {
  for (let i = parts.length - 1; i >= 0; i--) if (parts[i].id === part.id) return replaceAt(parts, i, part);
  let i = parts.length;
  while (i > 0 && part.id < parts[i - 1].id) i--;
  const next = parts.slice();
  next.splice(i, 0, part);
  return next;
}

/**
 * Puts a part into its message (created as an empty assistant message when not cached). A text
 * part carrying `delta` keeps the cached text and appends the delta unless it already ends with it.
 */
export function upsertPart(list: List, part: Part, delta: string | undefined, now: number): List {
  const i = indexOfMessage(list, part.messageID);
  let next = part;
  if (i >= 0 && part.type === "text" && delta) {
    const cached = list[i].parts.find((p) => p.id === part.id);
    if (cached?.type === "text") {
      const text = cached.text.endsWith(delta) ? cached.text : cached.text + delta;
      next = { ...part, text };
    }
  }
  if (i < 0) {
    const info = { id: part.messageID, sessionID: part.sessionID, role: "assistant", time: { created: now } } as Message;
    return insertMessage(list, { info, parts: [next] });
  }
  return replaceAt(list, i, { info: list[i].info, parts: withPart(list[i].parts, next) });
}

export function removePart(list: List, messageId: string, partId: string): List {
  const i = indexOfMessage(list, messageId);
  if (i < 0) return list;
  const parts = list[i].parts.filter((p) => p.id !== partId);
  if (parts.length === list[i].parts.length) return list;
  return replaceAt(list, i, { info: list[i].info, parts });
}

/** Whether the cached list holds the part. */
export function hasPart(list: List, messageId: string, partId: string): boolean {
  const i = indexOfMessage(list, messageId);
  return i >= 0 && list[i].parts.some((part) => part.id === partId);
}

/** Appends `delta` to a part's field when the field is absent or a string; otherwise unchanged. */
export function appendPartDelta(list: List, messageId: string, partId: string, field: string, delta: string): List {
  const i = indexOfMessage(list, messageId);
  if (i < 0) return list;
  const parts = list[i].parts;
  let j = parts.length - 1;
  while (j >= 0 && parts[j].id !== partId) j--;
  if (j < 0) return list;
  const current = (parts[j] as unknown as Record<string, unknown>)[field];
  if (current !== undefined && typeof current !== "string") return list;
  const part = { ...parts[j], [field]: (current ?? "") + delta };
  return replaceAt(list, i, { info: list[i].info, parts: replaceAt(parts, j, part) });
}
