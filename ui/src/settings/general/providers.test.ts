import { describe, expect, it } from "vitest";
import {
  BASE_URL_RULE,
  checkBaseUrl,
  checkProviderId,
  endpointPatch,
  maskKey,
  modelChoices,
  modelsFromAnswer,
  parseModelList,
  PROVIDER_ID_RULE,
  providerRows,
} from "./providers";

describe("endpoint input", () => {
  it.each([
    ["http://127.0.0.1:8000/v1/", { ok: true, value: "http://127.0.0.1:8000/v1" }],
    [" https://api.example.com/v1 ", { ok: true, value: "https://api.example.com/v1" }],
    ["ftp://x", { ok: false, message: BASE_URL_RULE }],
    ["not a url", { ok: false, message: BASE_URL_RULE }],
    ["https://h/v1?key=secret", { ok: false, message: BASE_URL_RULE }],
    ["https://user:pw@h/v1", { ok: false, message: BASE_URL_RULE }],
  ])("base URL %j", (raw, expected) => {
    expect(checkBaseUrl(raw)).toEqual(expected);
  });

  it.each([
    ["my-llm", true],
    ["local_1", true],
    ["Bad", false],
    ["-x", false],
    ["a b", false],
    ["", false],
    ["__proto__", false],
  ])("provider id %j", (raw, ok) => {
    expect(checkProviderId(raw)).toEqual(ok ? { ok: true, value: raw } : { ok: false, message: PROVIDER_ID_RULE });
  });

  it("model lists: one per line or comma-separated, blanks and repeats dropped", () => {
    expect(parseModelList("m1\n m2 ,m1,\n\n")).toEqual(["m1", "m2"]);
  });

  it.each([
    [{ data: [{ id: "m1" }, { id: " m2 " }, { id: "m1" }, { name: "no id" }, null] }, ["m1", "m2"]],
    [{ models: [] }, []],
    [null, []],
    ["text", []],
  ])("models from %j", (answer, ids) => {
    expect(modelsFromAnswer(answer)).toEqual(ids);
  });
});

describe("the provider block written", () => {
  it("declares an OpenAI-compatible provider without the key, dropping models no longer offered", () => {
    const patch = endpointPatch({ id: "local", name: "", baseURL: "http://h/v1", models: ["a"] }, { models: { a: {}, old: {} } });
    expect(patch).toEqual({
      opencode: {
        provider: {
          local: {
            npm: "@ai-sdk/openai-compatible",
            name: "local",
            options: { baseURL: "http://h/v1" },
            models: { a: { name: "a" }, old: null },
          },
        },
      },
    });
    expect(JSON.stringify(patch)).not.toContain("apiKey");
  });
});

describe("provider rows", () => {
  const list: Parameters<typeof providerRows>[0] = {
    all: [
      { id: "zeta", name: "Zeta", source: "env", models: { z1: { name: "Z 1" } } },
      { id: "local", name: "Local", source: "config", key: "sk-abcdefgh12345678", options: { baseURL: "http://h/v1" }, models: { a: {} } },
      { id: "alpha", name: "Alpha", source: "api", models: {} },
    ],
    connected: ["local", "zeta"],
  };

  it("puts connected providers first, masks keys, marks configured endpoints", () => {
    const rows = providerRows(list, { provider: { local: { npm: "@ai-sdk/openai-compatible" } } });
    expect(rows.map((r) => [r.id, r.connected, r.endpoint])).toEqual([
      ["local", true, true],
      ["zeta", true, false],
      ["alpha", false, false],
    ]);
    expect(rows[0].maskedKey).toBe("••••••••5678");
    expect(JSON.stringify(rows)).not.toContain("sk-abcdefgh");
    expect(modelChoices(rows)).toEqual([
      { value: "local/a", label: "Local · a" },
      { value: "zeta/z1", label: "Zeta · Z 1" },
    ]);
  });

  it.each([
    [null, ""],
    ["short", "••••••••"],
    ["sk-1234567890", "••••••••7890"],
  ])("mask of %j", (key, shown) => {
    expect(maskKey(key)).toBe(shown);
  });
});
