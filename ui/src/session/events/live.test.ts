import type { Message, Part } from "@opencode-ai/sdk/v2/client";
import { describe, expect, it } from "vitest";
import type { MessageWithParts } from "../contracts";
import { createLiveTracker } from "./live";
import type { EngineEvent } from "./normalize";

const message = (id: string, role: string, parts: [string, string][]): MessageWithParts => ({
  info: { id, sessionID: "s1", role, time: { created: 1 } } as Message,
  parts: parts.map(([pid, type]) => ({ id: pid, messageID: id, sessionID: "s1", type, text: "" }) as Part),
});
const delta = (partID: string, extra: Record<string, unknown> = {}): EngineEvent => ({
  type: "message.part.delta",
  properties: { sessionID: "s1", messageID: "m2", partID, field: "text", delta: "x", ...extra },
});
const partUpdated = (id: string, type: string, messageID = "m9"): EngineEvent => ({
  type: "message.part.updated",
  properties: { part: { id, messageID, sessionID: "s1", type } },
});
const messageUpdated = (id: string, role: string): EngineEvent => ({
  type: "message.updated",
  properties: { info: { id, sessionID: "s1", role } },
});

const reply = [
  message("m1", "user", [["u1", "text"]]),
  message("m2", "assistant", [
    ["p1", "text"],
    ["p2", "reasoning"],
    ["p3", "text"],
  ]),
];

describe("live text of the open session", () => {
  const cases: [string, EngineEvent[], MessageWithParts[], EngineEvent, boolean][] = [
    ["the last text part of the last assistant message", [], reply, delta("p3"), true],
    ["an earlier text part of that message", [], reply, delta("p1"), false],
    ["a text part announced by an update", [partUpdated("p7", "text")], reply, delta("p7", { messageID: "m9" }), true],
    ["the tail when a user message follows it", [], [...reply, message("m3", "user", [])], delta("p3"), false],
    ["a part known to be reasoning", [partUpdated("p3", "reasoning", "m2")], reply, delta("p3"), false],
    ["a part of a message known to be the user's", [messageUpdated("m2", "user")], reply, delta("p3"), false],
    ["another field", [], reply, delta("p3", { field: "reasoning" }), false],
    ["an empty delta", [], reply, delta("p3", { delta: "" }), false],
    ["another session", [], reply, delta("p3", { sessionID: "s2" }), false],
    ["a part updated event", [], reply, partUpdated("p3", "text", "m2"), false],
  ];
  it.each(cases)("%s → %s", (_name, earlier, messages, event, expected) => {
    const tracker = createLiveTracker();
    for (const e of earlier) tracker.observe(e, "s1");
    expect(tracker.isLive(event, "s1", () => messages)).toBe(expected);
  });

  it("forgets what it learnt when another session is opened", () => {
    const tracker = createLiveTracker();
    tracker.observe(partUpdated("p7", "text"), "s1");
    tracker.observe(partUpdated("p8", "text"), "s2");
    expect(tracker.isLive(delta("p7", { messageID: "m9" }), "s1", () => [])).toBe(false);
  });
});
