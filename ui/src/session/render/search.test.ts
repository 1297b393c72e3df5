import { describe, expect, it } from "vitest";
import { matchingMessageIds, messageMatches } from "./search";
import { assistant, part, reasoning, text, tool, user } from "./testing/fixtures";

describe("in-session search matching", () => {
  it.each([
    ["text part", [text("Hello World")], "world", true],
    ["reasoning part", [reasoning("Considering the CACHE")], "cache", true],
    ["tool name", [tool("webfetch", "completed")], "WEBFETCH", true],
    ["tool input as JSON", [tool("bash", "completed", { command: "npm test", timeout: 120 })], '"timeout":120', true],
    ["completed output", [tool("bash", "completed", {}, { output: "all tests passed" })], "passed", true],
    ["output of an errored call is not searched", [tool("bash", "error", {}, { output: "secret", error: "boom" })], "secret", false],
    ["errored call's error", [tool("bash", "error", {}, { error: "Permission denied" })], "denied", true],
    [
      "diagnostic message",
      [tool("edit", "completed", {}, { metadata: { diagnostics: { "a.ts": [{ message: "Unused var", severity: 1 }] } } })],
      "unused var",
      true,
    ],
    ["file name", [part("file", { filename: "Report.PDF", url: "data:x", mime: "application/pdf" })], "report.pdf", true],
    ["file url", [part("file", { url: "https://example.com/x.png", mime: "image/png" })], "example.com", true],
    ["agent name", [part("agent", { name: "reviewer" })], "review", true],
    ["subtask prompt", [part("subtask", { agent: "a", prompt: "find callers", description: "" })], "callers", true],
    ["patch files", [part("patch", { hash: "abc123", files: ["src/main.ts"] })], "main.ts", true],
    ["snapshot", [part("snapshot", { snapshot: "snap42" })], "snap42", true],
    ["retry status code", [part("retry", { attempt: 2, error: { data: { message: "x", statusCode: 429 } } })], "429", true],
    ["retry word", [part("retry", { attempt: 2, error: { data: { message: "x" } } })], "retry", true],
    ["compaction kind", [part("compaction", { auto: false })], "manual", true],
    ["compaction overflow", [part("compaction", { auto: true, overflow: true })], "overflow", true],
    ["no match", [text("alpha")], "beta", false],
    ["hidden synthetic text", [text("injected context", { synthetic: true })], "injected", false],
    ["blank query", [text("alpha")], "  ", false],
  ])("%s", (_name, parts, query, expected) => {
    expect(messageMatches(assistant("a1", parts as never), query)).toBe(expected);
  });

  it("matches the slash-command display of a user message", () => {
    expect(messageMatches(user("u1", [text("expanded template")]), "/review", "/review main")).toBe(true);
  });

  it("lists matching ids in order", () => {
    const msgs = [user("u1", [text("find me")]), assistant("a1", [text("nothing")]), assistant("a2", [text("FIND this")])];
    expect(matchingMessageIds(msgs, "find")).toEqual(["u1", "a2"]);
  });
});
