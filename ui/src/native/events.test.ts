import { describe, expect, it } from "vitest";
import { parseSandboxProgress } from "./events";

describe("sandbox progress payloads", () => {
  it.each([
    [
      "full",
      { runId: "sandbox-1", message: "Pulling image", payload: { containerName: "q-1", containerState: "running", error: null } },
      { runId: "sandbox-1", message: "Pulling image", containerName: "q-1", containerState: "running", error: null },
    ],
    [
      "error in the nested payload",
      { runId: "r", message: "failed", payload: { error: "no space" } },
      { runId: "r", message: "failed", containerName: null, containerState: null, error: "no space" },
    ],
    ["no nested payload", { runId: "r" }, { runId: "r", message: null, containerName: null, containerState: null, error: null }],
  ])("%s", (_n, payload, expected) => {
    expect(parseSandboxProgress(payload)).toEqual(expected);
  });

  it.each([null, "text", 3])("ignores %j", (payload) => {
    expect(parseSandboxProgress(payload)).toBeNull();
  });
});
