import { describe, expect, it } from "vitest";
import { KEYS } from "../core/prefs";
import { memoryKeyValue } from "../core/storage";
import { forgetWorkspaceMemory, readLastSessions, rememberLastSession, takeLastSession } from "./lastSession";

describe("last session per workspace", () => {
  it.each<[string, string | undefined, Record<string, string>]>([
    ["absent", undefined, {}],
    ["corrupt JSON", "{nope", {}],
    ["an array", "[1,2]", {}],
    ["non-string entries are ignored", JSON.stringify({ a: "ses_1", b: 5, c: null, d: "" }), { a: "ses_1" }],
  ])("reading %s", (_n, raw, expected) => {
    const kv = memoryKeyValue(raw === undefined ? {} : { [KEYS.workspaceLastSession]: raw });
    expect(readLastSessions(kv)).toEqual(expected);
  });

  it("remembers per workspace and keeps other entries", () => {
    const kv = memoryKeyValue({ [KEYS.workspaceLastSession]: JSON.stringify({ a: "ses_1" }) });
    rememberLastSession(kv, "b", "ses_9");
    rememberLastSession(kv, "a", "ses_2");
    expect(JSON.parse(kv.get(KEYS.workspaceLastSession)!)).toEqual({ a: "ses_2", b: "ses_9" });
  });

  it.each<[string, string[], string | null, Record<string, string>]>([
    ["still listed", ["ses_1", "ses_2"], "ses_1", { a: "ses_1", b: "ses_5" }],
    ["gone: forgotten", ["ses_2"], null, { b: "ses_5" }],
  ])("taking a remembered session that is %s", (_n, listed, expected, left) => {
    const kv = memoryKeyValue({ [KEYS.workspaceLastSession]: JSON.stringify({ a: "ses_1", b: "ses_5" }) });
    expect(
      takeLastSession(
        kv,
        "a",
        listed.map((id) => ({ id })),
      ),
    ).toBe(expected);
    expect(readLastSessions(kv)).toEqual(left);
  });

  it("forgetting a workspace removes its drafts, agent memory and last session only", () => {
    const kv = memoryKeyValue({
      [KEYS.workspaceLastSession]: JSON.stringify({ a: "ses_1", b: "ses_5" }),
      [KEYS.sessionDrafts]: JSON.stringify({ "a:ses_1": { text: "x" }, "b:ses_5": { text: "y" }, "ab:ses_7": { text: "z" } }),
      [KEYS.sessionAgentMemory]: JSON.stringify({
        sessions: { "a:ses_1": "build", "b:ses_5": "plan" },
        workspaces: { a: "build", b: "plan" },
      }),
    });
    forgetWorkspaceMemory(kv, "a");
    expect(readLastSessions(kv)).toEqual({ b: "ses_5" });
    expect(JSON.parse(kv.get(KEYS.sessionDrafts)!)).toEqual({ "b:ses_5": { text: "y" }, "ab:ses_7": { text: "z" } });
    expect(JSON.parse(kv.get(KEYS.sessionAgentMemory)!)).toEqual({ sessions: { "b:ses_5": "plan" }, workspaces: { b: "plan" } });
  });
});
