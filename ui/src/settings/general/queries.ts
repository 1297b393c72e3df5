import { queryOptions, type QueryClient } from "@tanstack/react-query";
import { engineKey, engineKeys } from "../../core/cacheKeys";
import { unwrap } from "../../engine/client";
import { configQuery } from "../../session/api/queries";
import type { SettingsContext } from "../context";

export { configQuery as engineConfigQuery };

/** The server's view of the workspace configuration: the stored `opencode` and the effective one. */
export interface ServerConfig {
  opencode?: Record<string, unknown> | null;
  effectiveOpencode?: Record<string, unknown> | null;
  files?: { opencode?: { path?: string; exists?: boolean } };
}

export const serverConfigQuery = (ctx: SettingsContext) =>
  queryOptions({
    queryKey: ["settings", "server-config", ctx.scope?.baseUrl ?? null, ctx.scope?.workspaceId ?? null],
    enabled: ctx.server !== null && ctx.scope !== null,
    staleTime: 5_000,
    queryFn: async (): Promise<ServerConfig> => (await ctx.server!.getConfig(ctx.scope!.workspaceId)) as ServerConfig,
  });

export interface ProviderList {
  all: {
    id: string;
    name?: string;
    source?: string;
    key?: string;
    options?: Record<string, unknown>;
    models?: Record<string, { name?: string }>;
  }[];
  connected: string[];
  default: Record<string, string>;
}

export const providerListQuery = (ctx: SettingsContext) =>
  queryOptions({
    queryKey: engineKey("provider-list", ctx.connection),
    staleTime: 5_000,
    queryFn: async (): Promise<ProviderList> => unwrap(await ctx.engine.provider.list()) as unknown as ProviderList,
  });

/** After a change of configuration or credentials: every view of them is read again, the composer's too. */
export async function refreshModelData(ctx: SettingsContext, qc: QueryClient) {
  const c = ctx.connection;
  await Promise.allSettled([
    qc.invalidateQueries({ queryKey: serverConfigQuery(ctx).queryKey }),
    qc.invalidateQueries({ queryKey: engineKeys.config(c) }),
    qc.invalidateQueries({ queryKey: engineKeys.providers(c) }),
    qc.invalidateQueries({ queryKey: providerListQuery(ctx).queryKey }),
  ]);
}
