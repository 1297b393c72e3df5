import { describe, expect, it } from "vitest";
import { retryRead } from "./queries";

describe("how often a read is tried again", () => {
  it.each<[string, unknown, number[]]>([
    ["an answer the engine gave is tried once more", new Error("Session not found"), [0]],
    ["no answer in time is tried a few more times", new Error("Request timed out."), [0, 1, 2, 3]],
    ["an engine not listening yet", new Error("Failed to send request: Failed to connect to 127.0.0.1 port 4300"), [0, 1, 2, 3]],
    ["the page's own network failure", new TypeError("Failed to fetch"), [0, 1, 2, 3]],
    ["a bare string", "Request timed out.", [0, 1, 2, 3]],
  ])("%s", (_name, error, retried) => {
    const counts = [0, 1, 2, 3, 4, 5].filter((n) => retryRead(n, error));
    expect(counts).toEqual(retried);
  });
});
