import { QueryClient } from "@tanstack/react-query";
import { describe, expect, it, vi } from "vitest";
import type { EngineConnection } from "../../engine/connection";
import type { SettingsContext } from "../context";
import { mcpListQuery } from "./queries";

interface Fixture {
  globalFile: string | null;
  engineMcp: Record<string, unknown>;
  reads: string[];
}
const h = vi.hoisted((): Fixture => ({ globalFile: null, engineMcp: {}, reads: [] }));

vi.mock("../../native/commands", () => ({
  readOpencodeConfig: async (scope: string) => {
    h.reads.push(scope);
    if (h.globalFile === "throw") throw new Error("no bridge");
    return { path: "/home/u/.config/opencode/opencode.jsonc", exists: h.globalFile !== null, content: h.globalFile };
  },
}));
vi.mock("../../session/api/queries", () => ({
  configQuery: () => ({ queryKey: ["t", "config"], queryFn: async () => ({ mcp: h.engineMcp }) }),
  mcpQuery: () => ({ queryKey: ["t", "mcp"], queryFn: async () => ({}) }),
}));

function ctx(workspaceType: "local" | "remote"): SettingsContext {
  const connection = {
    workspace: { id: "w", name: "w", path: "/p", preset: "", workspaceType },
    baseUrl: "http://127.0.0.1:1",
    directory: "/p",
    auth: null,
  } as EngineConnection;
  return { connection, engine: {} as SettingsContext["engine"], scope: null, server: null };
}

describe("MCP lists without a server scope", () => {
  const global = `{
    // the user's own servers
    "mcp": {
      "docs": { "type": "remote", "url": "https://docs.example/mcp", },
      "broken": { "type": "local", "command": [] },
    },
  }`;
  it.each([
    {
      name: "a local workspace reads the global file, comments and trailing commas included",
      type: "local" as const,
      file: global,
      want: ["docs"],
    },
    { name: "a missing global file gives an empty global tab", type: "local" as const, file: null, want: [] },
    { name: "an unreadable global file gives an empty global tab, not an error", type: "local" as const, file: "throw", want: [] },
    { name: "a remote workspace never reads this machine's file", type: "remote" as const, file: global, want: [] },
  ])("$name", async ({ type, file, want }) => {
    h.globalFile = file;
    h.reads = [];
    h.engineMcp = { search: { type: "remote", url: "https://search.example/mcp" } };
    const qc = new QueryClient();
    const lists = await qc.fetchQuery(mcpListQuery(ctx(type), qc));
    expect(lists.workspace.map((e) => e.name)).toEqual(["search"]);
    expect(lists.global.map((e) => e.name)).toEqual(want);
    expect(h.reads).toEqual(type === "remote" ? [] : ["global"]);
  });
});
