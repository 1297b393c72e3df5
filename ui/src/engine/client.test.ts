import { describe, expect, it } from "vitest";
import { engineTimeoutMs } from "./client";

describe("engine time-out rules", () => {
  it.each([
    ["http://h/session/ses_1/prompt_async", 60_000],
    ["http://h/session/ses_1/command", 60_000],
    ["http://h/provider/oauth/openai/callback", 300_000],
    ["http://h/mcp/auth/callback", 300_000],
    ["http://h/mcp/github/auth", 90_000],
    ["http://h/mcp/github/oauth", 90_000],
    ["http://h/session", 10_000],
    ["http://h/session/ses_1/message", 10_000],
  ])("%s", (url, ms) => {
    expect(engineTimeoutMs(url)).toBe(ms);
  });
});
