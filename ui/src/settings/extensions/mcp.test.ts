import { describe, expect, it } from "vitest";
import {
  EMPTY_DRAFT,
  configOfDraft,
  draftOfEntry,
  mcpEntries,
  normalizeMcpConfig,
  presetsOf,
  replacingPatch,
  resolvePreset,
  splitCommand,
  type McpDraft,
} from "./mcp";

describe("normalising a configured server", () => {
  const cases: [string, unknown, unknown][] = [
    ["local with command", { type: "local", command: ["npx", "srv"] }, { type: "local", command: ["npx", "srv"] }],
    ["local without command", { type: "local", command: [] }, null],
    ["local with blank words only", { type: "local", command: [" ", 3] }, null],
    ["remote without url", { type: "remote", url: "  " }, null],
    ["unknown type", { type: "stdio", command: ["x"] }, null],
    ["not an object", "x", null],
    [
      "maps lose blank keys and values, oauth false and a positive timeout kept",
      { type: "remote", url: "https://m", headers: { A: "1", " ": "x", B: "" }, oauth: false, timeout: 5000, enabled: false },
      { type: "remote", url: "https://m", headers: { A: "1" }, oauth: false, timeout: 5000, enabled: false },
    ],
    [
      "empty maps and bad timeout dropped",
      { type: "local", command: ["a"], environment: { K: "" }, timeout: -1 },
      { type: "local", command: ["a"] },
    ],
    [
      "oauth map kept",
      { type: "remote", url: "u", oauth: { clientId: "c", scope: "" } },
      { type: "remote", url: "u", oauth: { clientId: "c" } },
    ],
  ];
  it.each(cases)("%s", (_name, raw, config) => {
    expect(normalizeMcpConfig(raw)).toEqual(config);
  });

  it("lists a map's usable entries by name", () => {
    const entries = mcpEntries(
      { zed: { type: "remote", url: "u" }, broken: { type: "local" }, alpha: { type: "local", command: ["x"] } },
      "file",
    );
    expect(entries.map((e) => e.name)).toEqual(["alpha", "zed"]);
  });
});

describe("the 自定义 MCP form", () => {
  const remote: McpDraft = { ...EMPTY_DRAFT, name: "docs", mode: "remote", url: "https://docs/mcp" };
  const local: McpDraft = { ...EMPTY_DRAFT, name: "fs", mode: "local", command: 'npx -y "@scope/server fs" .' };
  const refusals: [string, McpDraft, boolean, string][] = [
    ["no name", { ...remote, name: " " }, false, "MCP server name is required."],
    ["remote without URL", { ...remote, url: "" }, false, "远程 MCP 服务需要 URL。"],
    ["local without command", { ...local, command: "  " }, false, "本地 MCP 服务需要命令。"],
    ["local on a remote workspace", local, true, "远程 workspaces 只能配置远程 MCP 服务。"],
    ["OAuth 配置 without rows", { ...remote, oauth: "config" }, false, "保存前请至少添加一个 OAuth 字段。"],
    [
      "OAuth 配置 with only blank rows",
      { ...remote, oauth: "config", oauthRows: [["clientId", " "]] },
      false,
      "保存前请至少添加一个 OAuth 字段。",
    ],
    ["timeout not a number", { ...remote, timeout: "soon" }, false, "超时需为正整数（毫秒）。"],
  ];
  it.each(refusals)("refuses %s", (_name, draft, remoteWorkspace, message) => {
    expect(configOfDraft(draft, remoteWorkspace)).toEqual({ ok: false, message });
  });

  it("builds a remote server with headers, oauth fields and timeout", () => {
    const draft: McpDraft = {
      ...remote,
      headers: [
        ["Authorization", "Bearer t"],
        ["", "x"],
      ],
      oauth: "config",
      oauthRows: [["clientId", "abc"]],
      timeout: "3000",
    };
    expect(configOfDraft(draft, true)).toEqual({
      ok: true,
      name: "docs",
      config: {
        type: "remote",
        url: "https://docs/mcp",
        headers: { Authorization: "Bearer t" },
        oauth: { clientId: "abc" },
        enabled: true,
        timeout: 3000,
      },
    });
  });

  it("builds a local server with quoted words kept together", () => {
    expect(configOfDraft({ ...local, environment: [["TOKEN", "1"]] }, false)).toEqual({
      ok: true,
      name: "fs",
      config: { type: "local", command: ["npx", "-y", "@scope/server fs", "."], environment: { TOKEN: "1" }, enabled: true },
    });
  });

  it.each([
    { type: "remote" as const, url: "u", headers: { A: "1" }, oauth: false as const, timeout: 10 },
    { type: "remote" as const, url: "u", oauth: { clientId: "c" } },
    { type: "local" as const, command: ["node", "my server.js"], environment: { K: "v" } },
  ])("an entry opens in the form and saves back unchanged (%#)", (config) => {
    const saved = configOfDraft(draftOfEntry("x", config), false);
    expect(saved).toEqual({ ok: true, name: "x", config: { ...config, enabled: true } });
  });

  it("splits a command line", () => {
    expect(splitCommand(` a 'b c'  "" d`)).toEqual(["a", "b c", "", "d"]);
  });
});

it("an edit's patch removes what the new entry no longer has", () => {
  const before = { type: "remote", url: "u", headers: { A: "1", B: "2" }, oauth: { clientId: "c" } };
  const after = { type: "remote", url: "v", headers: { B: "3" } };
  expect(replacingPatch(before, after)).toEqual({ type: "remote", url: "v", headers: { A: null, B: "3" }, oauth: null });
});

describe("market presets", () => {
  const [preset] = presetsOf([
    {
      id: "team-docs",
      name: "Team docs",
      config: { type: "remote", url: "https://{{host}}/mcp", headers: { Authorization: "Bearer {{token}}" } },
      fields: [
        { key: "host", label: "主机", required: true },
        { key: "token", label: "令牌" },
      ],
    },
  ]);

  it("fills template fields into the configuration", () => {
    expect(resolvePreset(preset, { host: "docs.example.com", token: "t" })).toEqual({
      ok: true,
      config: { type: "remote", url: "https://docs.example.com/mcp", headers: { Authorization: "Bearer t" }, enabled: true },
    });
  });

  it.each([
    ["a required field missing", preset, {}, "连接此 MCP 前请填写 主机。"],
    ["a remote preset without URL", { ...preset, fields: [], config: { type: "remote" } }, {}, "此预设缺少远程 MCP URL。"],
    ["a local preset without command", { ...preset, fields: [], config: { type: "local", command: [] } }, {}, "此预设缺少本地 MCP 命令。"],
  ])("refuses %s", (_name, p, values, message) => {
    expect(resolvePreset(p, values)).toEqual({ ok: false, message });
  });

  it("reads the admin service's presets, skipping ones without id or name", () => {
    const list = presetsOf([{ id: "filesystem", name: "Filesystem", config: { type: "local", command: ["npx"] } }, { config: {} }]);
    expect(list).toEqual([
      { id: "filesystem", name: "Filesystem", description: "", config: { type: "local", command: ["npx"] }, fields: [] },
    ]);
  });
});
