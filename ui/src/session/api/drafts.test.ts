import { describe, expect, it } from "vitest";
import { KEYS } from "../../core/prefs";
import { memoryKeyValue } from "../../core/storage";
import { deleteDraft, loadDraft, readAgentMemory, readDrafts, recalledAgents, rememberAgent, saveDraft, type StoredDraft } from "./drafts";

const draft = (text: string, extra: Partial<StoredDraft> = {}): StoredDraft => ({ text, mode: "prompt", collapsedPastes: [], ...extra });
const paste = { id: "p1", label: "Pasted 3 lines", text: "a\nb\nc", lines: 3 };

describe("composer drafts", () => {
  it("round-trips a draft under workspace:session and deletes it", () => {
    const kv = memoryKeyValue();
    saveDraft(kv, "ws", "s1", draft("hello", { collapsedPastes: [paste] }));
    expect(Object.keys(JSON.parse(kv.get(KEYS.sessionDrafts)!) as object)).toEqual(["ws:s1"]);
    expect(loadDraft(kv, "ws", "s1")).toEqual(draft("hello", { collapsedPastes: [paste] }));
    deleteDraft(kv, "ws", "s1");
    expect(loadDraft(kv, "ws", "s1")).toBeNull();
  });

  it("does not store an empty prompt draft, but keeps an empty shell one", () => {
    const kv = memoryKeyValue();
    saveDraft(kv, "ws", "s1", draft("x"));
    saveDraft(kv, "ws", "s1", draft(""));
    saveDraft(kv, "ws", "s2", draft("", { mode: "shell" }));
    expect([...readDrafts(kv).keys()]).toEqual(["ws:s2"]);
  });

  it("keeps the 100 most recently saved, a re-saved one counting as newest", () => {
    const kv = memoryKeyValue();
    for (let i = 0; i < 100; i++) saveDraft(kv, "ws", `s${i}`, draft(`t${i}`));
    saveDraft(kv, "ws", "s0", draft("again"));
    saveDraft(kv, "ws", "s100", draft("new"));
    const keys = [...readDrafts(kv).keys()];
    expect(keys).toHaveLength(100);
    expect(keys[0]).toBe("ws:s2");
    expect(keys.slice(-2)).toEqual(["ws:s0", "ws:s100"]);
  });

  it("skips entries of invalid shape and floors paste line counts", () => {
    const kv = memoryKeyValue({
      [KEYS.sessionDrafts]: JSON.stringify({
        "ws:ok": { text: "a", mode: "prompt", collapsedPastes: [{ ...paste, lines: 2.7 }] },
        "ws:no-mode": { text: "a" },
        "ws:bad-mode": { text: "a", mode: "chat", collapsedPastes: [] },
        "ws:bad-text": { text: 3, mode: "prompt", collapsedPastes: [] },
        "ws:empty-label": { text: "a", mode: "prompt", collapsedPastes: [{ ...paste, label: "" }] },
        "ws:zero-lines": { text: "a", mode: "prompt", collapsedPastes: [{ ...paste, lines: 0.5 }] },
        "ws:not-object": "text",
      }),
    });
    const drafts = readDrafts(kv);
    expect([...drafts.keys()]).toEqual(["ws:ok"]);
    expect(drafts.get("ws:ok")?.collapsedPastes[0].lines).toBe(2);
  });

  it("reads corrupt storage as no drafts, and a save replaces it", () => {
    const kv = memoryKeyValue({ [KEYS.sessionDrafts]: "{not json" });
    expect(readDrafts(kv).size).toBe(0);
    saveDraft(kv, "ws", "s", draft("x"));
    expect(loadDraft(kv, "ws", "s")?.text).toBe("x");
  });
});

describe("agent memory", () => {
  it("remembers per session and per workspace, session first", () => {
    const kv = memoryKeyValue();
    rememberAgent(kv, "ws", "s1", "plan");
    rememberAgent(kv, "ws", "s2", "build");
    expect(recalledAgents(kv, "ws", "s1")).toEqual(["plan", "build"]);
    expect(recalledAgents(kv, "ws", "s9")).toEqual(["build"]);
    expect(recalledAgents(kv, "other", "s1")).toEqual([]);
  });

  it("forgets both entries when no agent was chosen", () => {
    const kv = memoryKeyValue();
    rememberAgent(kv, "ws", "s1", "plan");
    rememberAgent(kv, "ws", "s1", null);
    expect(readAgentMemory(kv)).toEqual({ sessions: {}, workspaces: {} });
  });

  it("keeps the last 200 sessions and 50 workspaces, a rewrite counting as newest", () => {
    const kv = memoryKeyValue();
    for (let i = 0; i < 210; i++) rememberAgent(kv, `w${i}`, `s${i}`, "build");
    rememberAgent(kv, "w170", "s170", "plan");
    const m = readAgentMemory(kv);
    expect(Object.keys(m.sessions)).toHaveLength(200);
    expect(Object.keys(m.sessions)[0]).toBe("w10:s10");
    expect(Object.keys(m.sessions).at(-1)).toBe("w170:s170");
    expect(Object.keys(m.workspaces)).toHaveLength(50);
    expect(Object.keys(m.workspaces).at(-1)).toBe("w170");
    expect(m.workspaces.w160).toBe("build");
    expect(m.workspaces.w159).toBeUndefined();
  });

  it("ignores entries that are not agent names", () => {
    const kv = memoryKeyValue({
      [KEYS.sessionAgentMemory]: JSON.stringify({ sessions: { "ws:s": 4, "ws:t": "plan" }, workspaces: [] }),
    });
    expect(readAgentMemory(kv)).toEqual({ sessions: { "ws:t": "plan" }, workspaces: {} });
  });
});
