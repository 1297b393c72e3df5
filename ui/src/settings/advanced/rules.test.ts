import { describe, expect, it } from "vitest";
import {
  checkRawConfig,
  configPatch,
  maskConfigSecrets,
  restoreConfigSecrets,
  SECRET_MASK,
  cleanupText,
  defaultWorkspaceConfig,
  doctorText,
  probeText,
  rawConfigText,
  redactedResult,
  redactText,
  workspaceConfigPath,
} from "./rules";

describe("redacted results", () => {
  it.each([
    ["token member", { token: "abc123" }, "abc123"],
    ["api key member", { provider: { apiKey: "sk-live-0123456789" } }, "sk-live-0123456789"],
    ["password inside a list", { users: [{ name: "a", password: "hunter2" }] }, "hunter2"],
    ["authorization header", { headers: { Authorization: "Basic dXNlcjpwYXNz" } }, "dXNlcjpwYXNz"],
    ["bare key", { key: "0xdeadbeef" }, "0xdeadbeef"],
    ["client secret", { clientSecret: "s3cr3t" }, "s3cr3t"],
    ["bearer inside text", { stdout: "curl -H 'Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.x.y'" }, "eyJhbGciOiJIUzI1NiJ9"],
    ["credentials inside a URL", { url: "http://opencode:pa55word@127.0.0.1:4096/" }, "pa55word"],
    ["environment assignment", { stderr: "OPENCODE_SERVER_PASSWORD=abcdef ran" }, "abcdef"],
  ])("hides a %s", (_name, value, secret) => {
    const shown = redactedResult(value);
    expect(shown).not.toContain(secret);
    expect(shown).toContain("[redacted]");
  });

  it("keeps ordinary members and values as they are", () => {
    const value = { ready: true, keybinds: { leader: "ctrl+x" }, notes: ["docker not found"], port: 4096, empty: null };
    expect(JSON.parse(redactedResult(value))).toEqual(value);
  });

  it("leaves an empty or missing secret visible as empty, so a missing one can be told apart", () => {
    expect(JSON.parse(redactedResult({ token: null, password: "" }))).toEqual({ token: null, password: "" });
  });

  it("marks a repeated object instead of failing", () => {
    const a: Record<string, unknown> = { name: "a" };
    a.self = a;
    expect(redactedResult(a)).toContain("<circular>");
  });

  it("masks credentials in free text", () => {
    expect(redactText("Basic dXNlcjpwYXNzd29yZA== sent")).toBe("Basic [redacted] sent");
    expect(redactText("nothing secret here")).toBe("nothing secret here");
  });
});

describe("local workspace file", () => {
  it.each([
    ["/home/ana/work", "/home/ana/work/.opencode/quillion.json"],
    ["/home/ana/work/", "/home/ana/work/.opencode/quillion.json"],
    ["C:\\Users\\ana\\work", "C:\\Users\\ana\\work\\.opencode\\quillion.json"],
  ])("lives at %s", (folder, path) => {
    expect(workspaceConfigPath(folder)).toBe(path);
  });

  const workspace = { name: "work", path: "/home/ana/work", preset: "starter", createdAt: 111 };

  it.each([
    [
      "a missing file: everything derived",
      null,
      { version: 1, workspace: { name: "work", createdAt: 111, preset: "starter" }, authorizedRoots: ["/home/ana/work"], reload: null },
    ],
    [
      "a file with its own identity: kept, roots and reload reset",
      {
        version: 3,
        workspace: { name: "Mine", createdAt: 5, preset: "automation" },
        authorizedRoots: ["/home/ana/work", "/tmp/other"],
        reload: { auto: false, resume: true },
      },
      { version: 3, workspace: { name: "Mine", createdAt: 5, preset: "automation" }, authorizedRoots: ["/home/ana/work"], reload: null },
    ],
    [
      "a file with a broken version and blank name",
      { version: 0, workspace: { name: "  ", createdAt: null, preset: null }, authorizedRoots: [] },
      { version: 1, workspace: { name: "work", createdAt: 111, preset: "starter" }, authorizedRoots: ["/home/ana/work"], reload: null },
    ],
  ])("resets %s", (_name, current, expected) => {
    expect(defaultWorkspaceConfig(current, workspace, 999)).toEqual(expected);
  });

  it("uses the current time when neither the file nor the workspace knows when it was made", () => {
    expect(defaultWorkspaceConfig(null, { ...workspace, createdAt: null }, 999).workspace?.createdAt).toBe(999);
  });
});

describe("raw engine configuration", () => {
  it.each([
    ["", "至少需要 2 个字符"],
    ['{"model"', "JSON 无效"],
    ['{"model": "a",}', "JSON 无效"],
    ["[]", "JSON 对象"],
    ["null", "JSON 对象"],
    ['"text"', "JSON 对象"],
  ])("refuses %j", (text, error) => {
    const check = checkRawConfig(text);
    expect(check.ok).toBe(false);
    if (!check.ok) expect(check.error).toContain(error);
  });

  it("accepts an object and never sends the engine's plugin origins back", () => {
    expect(checkRawConfig("{}")).toEqual({ ok: true, value: {} });
    expect(checkRawConfig('{"model":"a/b","plugin_origins":{"x":1}}')).toEqual({ ok: true, value: { model: "a/b" } });
  });

  it("shows the configuration without plugin origins", () => {
    expect(JSON.parse(rawConfigText({ model: "a/b", plugin_origins: ["x"] }))).toEqual({ model: "a/b" });
    expect(rawConfigText(null)).toBe("{}");
  });
});

describe("diagnostic summaries", () => {
  it.each([
    [{ found: true, version: "1.2.3" }, "检测到 OpenCode CLI：1.2.3"],
    [{ found: true, version: null }, "检测到 OpenCode CLI。"],
    [{ found: true, version: "  " }, "检测到 OpenCode CLI。"],
    [{ found: false, version: "1.2.3" }, "未检测到 OpenCode CLI。"],
  ])("doctor %j", (doctor, text) => {
    expect(doctorText(doctor)).toBe(text);
  });

  it.each([
    [{ candidates: ["a", "b"], removed: ["a"], errors: ["b busy"] }, "已删除 1 个容器，出现 1 个错误。"],
    [{ candidates: ["a", "b"], removed: ["a", "b"], errors: [] }, "已删除 2 个 Lanterna 容器。"],
    [{ candidates: [], removed: [], errors: [] }, "未找到 Lanterna Docker 容器。"],
  ])("clean-up %j", (result, text) => {
    expect(cleanupText(result)).toBe(text);
  });

  it.each([
    [{ ready: true }, "Sandbox 探测已成功完成。"],
    [{ ready: false, error: "no docker" }, "Sandbox 探测失败。"],
    [{ ready: "yes" }, "Sandbox 探测失败。"],
    [null, "Sandbox 探测失败。"],
  ])("probe %j", (result, text) => {
    expect(probeText(result)).toBe(text);
  });
});

describe("raw configuration patch", () => {
  const before = {
    model: "mock/m1",
    provider: { mock: { options: { baseURL: "http://a", apiKey: "x" }, models: { m1: {} } } },
    plugin: ["a", "b"],
    share: "manual",
  };

  it.each([
    ["nothing edited", before, {}],
    ["a member added", { ...before, username: "ana" }, { username: "ana" }],
    ["a member removed", { model: before.model, provider: before.provider, plugin: before.plugin }, { share: null }],
    [
      "a nested value changed, siblings left out",
      { ...before, provider: { mock: { options: { baseURL: "http://b", apiKey: "x" }, models: { m1: {} } } } },
      { provider: { mock: { options: { baseURL: "http://b" } } } },
    ],
    ["a list changed is sent whole", { ...before, plugin: ["a"] }, { plugin: ["a"] }],
    ["an object turned into text", { ...before, provider: "none" }, { provider: "none" }],
    [
      "a nested member removed",
      { ...before, provider: { mock: { options: { baseURL: "http://a" }, models: { m1: {} } } } },
      { provider: { mock: { options: { apiKey: null } } } },
    ],
  ])("%s", (_name, after, patch) => {
    expect(configPatch(before, after)).toEqual(patch);
  });
});

describe("credentials in the raw configuration", () => {
  const stored = {
    provider: { mock: { options: { baseURL: "http://m", apiKey: "sk-real-key" } } },
    mcp: { gh: { type: "local", command: ["gh-mcp"], environment: { GITHUB_TOKEN: "ghp_real", LOG_LEVEL: "info" } } },
    keybinds: { leader: "ctrl+x" },
    list: [{ password: "p1" }],
  };

  it("shows every credential masked and the rest as it is", () => {
    expect(maskConfigSecrets(stored)).toEqual({
      provider: { mock: { options: { baseURL: "http://m", apiKey: SECRET_MASK } } },
      mcp: { gh: { type: "local", command: ["gh-mcp"], environment: { GITHUB_TOKEN: SECRET_MASK, LOG_LEVEL: "info" } } },
      keybinds: { leader: "ctrl+x" },
      list: [{ password: SECRET_MASK }],
    });
  });

  it("an untouched mask saves as the stored credential, so nothing changes", () => {
    const edited = maskConfigSecrets(stored);
    expect(restoreConfigSecrets(edited, stored)).toEqual(stored);
    expect(configPatch(stored, restoreConfigSecrets(edited, stored) as Record<string, unknown>)).toEqual({});
  });

  it("a replaced credential is saved as typed, and only it", () => {
    const edited = maskConfigSecrets(stored) as typeof stored;
    edited.provider.mock.options.apiKey = "sk-new-key";
    const after = restoreConfigSecrets(edited, stored) as Record<string, unknown>;
    expect(configPatch(stored, after)).toEqual({ provider: { mock: { options: { apiKey: "sk-new-key" } } } });
  });

  it("a list sent whole carries the stored credentials, never the mask", () => {
    const edited = maskConfigSecrets(stored) as typeof stored;
    edited.list.push({ password: "p2" });
    const after = restoreConfigSecrets(edited, stored) as Record<string, unknown>;
    expect(configPatch(stored, after)).toEqual({ list: [{ password: "p1" }, { password: "p2" }] });
  });
});
