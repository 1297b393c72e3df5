import { describe, expect, it } from "vitest";
import { normalizeEvent } from "./normalize";

describe("payload normalisation", () => {
  const cases: [string, unknown, unknown][] = [
    [
      "sync event: name without its version, data as properties",
      { type: "sync", name: "message.part.updated.1", id: "e", seq: 3, data: { sessionID: "s" } },
      { type: "message.part.updated", properties: { sessionID: "s" } },
    ],
    [
      "sync event without a version suffix",
      { type: "sync", name: "session.created", data: {} },
      { type: "session.created", properties: {} },
    ],
    ["plain event", { type: "session.idle", properties: { sessionID: "s" } }, { type: "session.idle", properties: { sessionID: "s" } }],
    [
      "wrapped in payload",
      { directory: "/w", payload: { type: "todo.updated", properties: { todos: [] } } },
      { type: "todo.updated", properties: { todos: [] } },
    ],
    ["text data", "hello", null],
    ["null", null, null],
    ["type without properties", { type: "server.heartbeat" }, null],
    ["sync without data", { type: "sync", name: "message.updated.1" }, null],
    ["payload without type", { payload: { properties: {} } }, null],
    ["array", [{ type: "x", properties: {} }], null],
  ];
  it.each(cases)("%s", (_name, payload, expected) => {
    expect(normalizeEvent(payload)).toEqual(expected);
  });
});
