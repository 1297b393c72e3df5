import { describe, expect, it } from "vitest";
import { errorText, redactedJson } from "./errorText";

describe("error text", () => {
  it("uses an error's message and a plain string as it is", () => {
    expect(errorText(new Error("disk full"))).toBe("disk full");
    expect(errorText("Workspace not found")).toBe("Workspace not found");
  });

  it.each([
    ["token", { accessToken: "abc", ok: 1 }, '{"accessToken":"[redacted]","ok":1}'],
    ["case-insensitive", { Authorization: "Basic x", COOKIE: "c" }, '{"Authorization":"[redacted]","COOKIE":"[redacted]"}'],
    [
      "nested secret and password",
      { a: { clientSecret: { deep: 1 }, opencodePassword: "p" } },
      '{"a":{"clientSecret":"[redacted]","opencodePassword":"[redacted]"}}',
    ],
    ["inside arrays", [{ hostToken: "t" }], '[{"hostToken":"[redacted]"}]'],
    ["bigint", { n: 10n }, '{"n":"<unserializable>"}'],
    ["undefined", undefined, "<unserializable>"],
    ["number", 42, "42"],
  ])("redacts: %s", (_n, value, expected) => {
    expect(errorText(value)).toBe(expected);
  });

  it("marks a repeated object instead of failing on a cycle", () => {
    const a: Record<string, unknown> = { name: "a" };
    a.self = a;
    expect(errorText(a)).toBe('{"name":"a","self":"<circular>"}');
  });

  it("a throwing toJSON is unserializable", () => {
    const bad = {
      toJSON() {
        throw new Error("no");
      },
    };
    expect(redactedJson(bad)).toBe("<unserializable>");
  });
});
