/** The picker a caret position opens: slash commands or mentions, with the typed query and its range. */
export interface Trigger {
  kind: "slash" | "mention";
  query: string;
  /** Offset of the "/" or "@". */
  start: number;
  /** The caret. */
  end: number;
}

export function detectTrigger(text: string, caret: number): Trigger | null {
  const before = text.slice(0, Math.max(0, Math.min(caret, text.length)));
  const lead = before.length - before.trimStart().length;
  if (before[lead] === "/") {
    const query = before.slice(lead + 1);
    if (!/[\s]/.test(query)) return { kind: "slash", query, start: lead, end: before.length };
  }
  const mention = /(^|\s)@([^\s@]*)$/.exec(before);
  if (mention) {
    const query = mention[2];
    return { kind: "mention", query, start: before.length - query.length - 1, end: before.length };
  }
  return null;
}
