import { queryOptions, type QueryClient } from "@tanstack/react-query";
import { adminClient } from "../../account/runtime";
import { engineKeys } from "../../core/cacheKeys";
import { parse as parseJsonc } from "jsonc-parser";
import { readOpencodeConfig } from "../../native/commands";
import { configQuery, mcpQuery } from "../../session/api/queries";
import type { SettingsContext } from "../context";
import { markData } from "../automations/parts";
import { jobsQuery } from "../automations/queries";
import { mcpEntries, serverEntries, type McpEntry } from "./mcp";

const base = (ctx: SettingsContext) => ["settings", "extensions", ctx.scope?.baseUrl ?? "", ctx.scope?.workspaceId ?? ""] as const;

export const extensionKeys = {
  all: base,
  mcp: (ctx: SettingsContext) => [...base(ctx), "mcp"] as const,
  plugins: (ctx: SettingsContext) => [...base(ctx), "plugins"] as const,
  globalConfig: (ctx: SettingsContext) => [...base(ctx), "globalConfig"] as const,
};

export interface McpLists {
  workspace: McpEntry[];
  global: McpEntry[];
}

/** The global engine configuration file's `mcp`, read on this machine; none when it is missing or unreadable. */
async function globalFileEntries(projectDir: string): Promise<McpEntry[]> {
  try {
    const file = await readOpencodeConfig("global", projectDir);
    if (!file.content) return [];
    const parsed: unknown = parseJsonc(file.content, [], { allowTrailingComma: true });
    return mcpEntries((parsed as Record<string, unknown> | null)?.mcp, "global");
  } catch {
    return [];
  }
}

/**
 * The server's list when there is a scope; else the engine configuration's own `mcp` for the workspace and, for a
 * workspace on this machine, the global configuration file's for the global tab.
 */
export const mcpListQuery = (ctx: SettingsContext, qc: QueryClient) =>
  queryOptions({
    queryKey: extensionKeys.mcp(ctx),
    queryFn: async (): Promise<McpLists> => {
      if (ctx.server && ctx.scope) {
        const list = await ctx.server.listMcp(ctx.scope.workspaceId);
        return markData("工作区 MCP", { workspace: serverEntries(list.workspace), global: serverEntries(list.global) });
      }
      const local = ctx.connection.workspace.workspaceType !== "remote";
      const [config, global] = await Promise.all([
        qc.fetchQuery(configQuery(ctx.connection)),
        local ? globalFileEntries(ctx.connection.directory ?? ctx.connection.workspace.path) : Promise.resolve([]),
      ]);
      return { workspace: mcpEntries((config as Record<string, unknown>).mcp, "engine"), global };
    },
  });

export const pluginsQuery = (ctx: SettingsContext) =>
  queryOptions({
    queryKey: extensionKeys.plugins(ctx),
    enabled: !!ctx.server && !!ctx.scope,
    queryFn: async () => (await ctx.server!.listPlugins(ctx.scope!.workspaceId, { includeGlobal: true })).items ?? [],
  });

export const globalConfigQuery = (ctx: SettingsContext) =>
  queryOptions({
    queryKey: extensionKeys.globalConfig(ctx),
    enabled: !!ctx.server && !!ctx.scope,
    queryFn: () => ctx.server!.getOpencodeConfig(ctx.scope!.workspaceId, "global"),
  });

export const presetsQuery = (signedIn: boolean) =>
  queryOptions({
    queryKey: ["settings", "admin", "mcpPresets"] as const,
    enabled: signedIn,
    queryFn: () => adminClient().mcpPresets(),
  });

export function mcpChanged(ctx: SettingsContext, qc: QueryClient) {
  return Promise.all([
    qc.invalidateQueries({ queryKey: extensionKeys.mcp(ctx) }),
    qc.invalidateQueries({ queryKey: engineKeys.mcp(ctx.connection) }),
    qc.invalidateQueries({ queryKey: engineKeys.config(ctx.connection) }),
  ]);
}

export function prefetchExtensionData(ctx: SettingsContext, qc: QueryClient): Promise<unknown> {
  const loads: Promise<unknown>[] = [
    qc.prefetchQuery(configQuery(ctx.connection)),
    qc.prefetchQuery(mcpQuery(ctx.connection)),
    qc.prefetchQuery(mcpListQuery(ctx, qc)),
  ];
  if (ctx.server && ctx.scope)
    loads.push(qc.prefetchQuery(pluginsQuery(ctx)), qc.prefetchQuery(globalConfigQuery(ctx)), qc.prefetchQuery(jobsQuery(ctx)));
  return Promise.all(loads);
}
