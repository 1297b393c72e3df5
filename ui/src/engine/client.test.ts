import { describe, expect, it } from "vitest";
import { engineTimeoutMs, unwrap, unwrapList } from "./client";
import { asError } from "../native/invoke";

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

describe("error answers become messages without their secrets", () => {
  const cases: [string, unknown, string][] = [
    ["message member", { message: "boom", token: "t0k" }, "boom"],
    ["nested data message", { data: { message: "bad request" } }, "bad request"],
    ["plain string", "gone", "gone"],
    [
      "no message: redacted JSON",
      { name: "ProviderAuthError", token: "sk-123", password: "hunter2", detail: { Authorization: "Basic abc" } },
      '{"name":"ProviderAuthError","token":"[redacted]","password":"[redacted]","detail":{"Authorization":"[redacted]"}}',
    ],
  ];
  it.each(cases)("engine answer: %s", (_label, error, text) => {
    expect(() => unwrap({ error })).toThrow(new Error(text));
  });

  it("native rejections that are not text are redacted too", () => {
    const err = asError({ code: 1, secretKey: "s", cookie: "c", note: "kept" });
    expect(err.message).toBe('{"code":1,"secretKey":"[redacted]","cookie":"[redacted]","note":"kept"}');
    for (const secret of ['"s"', '"c"']) expect(err.message).not.toContain(secret);
  });
});

describe("answers that must be lists", () => {
  it.each<[string, { data?: unknown; error?: unknown }, unknown[] | string]>([
    ["a list as it is", { data: [1, 2] }, [1, 2]],
    ["no data is an empty list", { data: undefined }, []],
    ["null is an empty list", { data: null }, []],
    [
      "an object is an error, not data to iterate",
      { data: { name: "x" } },
      "The engine answered the sessions with something that is not a list.",
    ],
    ["a text is an error", { data: "<html>" }, "The engine answered the sessions with something that is not a list."],
    ["an error answer keeps its message", { error: { message: "busy" } }, "busy"],
  ])("%s", (_name, answer, expected) => {
    const run = () => unwrapList(answer as { data?: unknown[] }, "the sessions");
    if (typeof expected === "string") expect(run).toThrow(expected);
    else expect(run()).toEqual(expected);
  });
});
