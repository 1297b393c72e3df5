import type { Part } from "@opencode-ai/sdk/v2/client";
import { describe, expect, it } from "vitest";
import { isShownPart, rememberShownText, SHOWN_TEXT_KEY, unfinishedText, withShownText } from "./shownText";
import { memoryKeyValue } from "./storage";

type M = { info: { id: string; role: string; sessionID: string; time: { created: number; completed?: number } }; parts: Part[] };

const text = (id: string, messageID: string, value: string, type: "text" | "reasoning" = "text") =>
  ({ id, messageID, sessionID: "s1", type, text: value }) as Part;
const answer = (id: string, parts: Part[], completed?: number): M => ({
  info: { id, role: "assistant", sessionID: "s1", time: { created: 2, ...(completed ? { completed } : {}) } },
  parts,
});
const question = (id: string, value: string): M => ({
  info: { id, role: "user", sessionID: "s1", time: { created: 1 } },
  parts: [text(`${id}-t`, id, value)],
});
const texts = (list: M[]) => list.map((m) => m.parts.map((p) => [(p as { text?: string }).text, isShownPart(p)]));
const stored = (kv: ReturnType<typeof memoryKeyValue>) =>
  Object.keys((JSON.parse(kv.get(SHOWN_TEXT_KEY) ?? "{}") as Record<string, object>).s1 ?? {});

describe("the words shown of an answer", () => {
  const streamed = [question("u1", "hi"), answer("a1", [text("p1", "a1", "w0 w1 w2 w3")])];

  it.each<[string, M[], [string, boolean][][], string[]]>([
    [
      "an empty copy from the engine keeps the shown words, marked",
      [question("u1", "hi"), answer("a1", [text("p1", "a1", "")])],
      [[["hi", false]], [["w0 w1 w2 w3", true]]],
      ["p1"],
    ],
    [
      "a shorter copy that starts the same keeps them too",
      [question("u1", "hi"), answer("a1", [text("p1", "a1", "w0 w1")])],
      [[["hi", false]], [["w0 w1 w2 w3", true]]],
      ["p1"],
    ],
    [
      "a copy that caught up is the engine's",
      [question("u1", "hi"), answer("a1", [text("p1", "a1", "w0 w1 w2 w3 w4")], 9)],
      [[["hi", false]], [["w0 w1 w2 w3 w4", false]]],
      [],
    ],
    [
      "a copy that says something else is the engine's",
      [question("u1", "hi"), answer("a1", [text("p1", "a1", "other")])],
      [[["hi", false]], [["other", false]]],
      [],
    ],
    [
      "a part the engine lost from a message it has comes back",
      [question("u1", "hi"), answer("a1", [])],
      [[["hi", false]], [["w0 w1 w2 w3", true]]],
      ["p1"],
    ],
    ["a message the engine no longer has stays gone", [question("u1", "hi")], [[["hi", false]]], []],
  ])("%s", (_name, fresh, expected, kept) => {
    const kv = memoryKeyValue();
    const list = withShownText(kv, "s1", fresh, streamed);
    expect(texts(list)).toEqual(expected);
    expect(stored(kv)).toEqual(kept);
  });

  it("what was kept on this machine comes back after a reload, until the engine has caught up", () => {
    const kv = memoryKeyValue();
    // The stream dropped with an unfinished answer on screen.
    rememberShownText(kv, "s1", unfinishedText([...streamed, answer("a0", [text("p0", "a0", "done")], 5)]));
    expect(stored(kv)).toEqual(["p1"]);
    const empty = [question("u1", "hi"), answer("a1", [text("p1", "a1", "")])];
    // A reload: nothing on screen before the first read.
    expect(texts(withShownText(kv, "s1", empty, undefined))).toEqual([[["hi", false]], [["w0 w1 w2 w3", true]]]);
    // Another session's reads are not touched.
    expect(withShownText(kv, "s2", empty, undefined)).toBe(empty);
    const full = [question("u1", "hi"), answer("a1", [text("p1", "a1", "w0 w1 w2 w3 and the end")], 9)];
    expect(texts(withShownText(kv, "s1", full, undefined))).toEqual([[["hi", false]], [["w0 w1 w2 w3 and the end", false]]]);
    expect(kv.get(SHOWN_TEXT_KEY)).toBeNull();
  });

  it("the person's own messages and a list with nothing shown before are returned as they are", () => {
    const kv = memoryKeyValue();
    const fresh = [question("u1", "")];
    expect(withShownText(kv, "s1", fresh, [question("u1", "typed text")])).toBe(fresh);
    expect(withShownText(kv, "s1", streamed, undefined)).toBe(streamed);
  });

  it("unreadable kept data on this machine counts as none", () => {
    const kv = memoryKeyValue({ [SHOWN_TEXT_KEY]: "{not json" });
    expect(withShownText(kv, "s1", streamed, undefined)).toBe(streamed);
    const odd = memoryKeyValue({ [SHOWN_TEXT_KEY]: JSON.stringify({ s1: { p1: { messageId: "a1", part: { id: "p1", type: "tool" } } } }) });
    expect(withShownText(odd, "s1", streamed, undefined)).toBe(streamed);
  });
});
