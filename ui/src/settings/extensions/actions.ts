// What the MCP buttons do, over the workspace's server when it has one and the engine otherwise.
import type { Config } from "@opencode-ai/sdk/v2/client";
import { createEngineClient, unwrap } from "../../engine/client";
import type { SettingsContext } from "../context";
import { replacingPatch, type McpConfig } from "./mcp";

const engine = (ctx: SettingsContext) => createEngineClient(ctx.connection);

/** Kept in the workspace's engine configuration (so it survives a restart) and handed to the running engine. */
export async function saveMcp(ctx: SettingsContext, name: string, config: McpConfig, previous: McpConfig | null): Promise<void> {
  if (ctx.server && ctx.scope) {
    await ctx.server.patchConfig(ctx.scope.workspaceId, {
      opencode: { mcp: { [name]: previous ? replacingPatch(previous, config) : config } },
    });
  } else {
    const client = engine(ctx);
    const current = unwrap(await client.config.get()) ?? {};
    const mcp = { ...(current.mcp ?? {}), [name]: config } as Config["mcp"];
    unwrap(await client.config.update({ config: { ...current, mcp } }));
  }
  unwrap(await engine(ctx).mcp.add({ name, config }));
}

export async function removeMcp(ctx: SettingsContext, name: string): Promise<void> {
  if (!name.trim()) throw new Error("MCP server name is required.");
  if (ctx.server && ctx.scope) {
    await ctx.server.removeMcp(ctx.scope.workspaceId, name);
    return;
  }
  const client = engine(ctx);
  const current = unwrap(await client.config.get()) ?? {};
  const mcp = { ...(current.mcp ?? {}) };
  delete mcp[name];
  unwrap(await client.config.update({ config: { ...current, mcp } }));
}

export async function clearMcpAuth(ctx: SettingsContext, name: string): Promise<void> {
  if (ctx.server && ctx.scope) {
    await ctx.server.logoutMcp(ctx.scope.workspaceId, name);
    return;
  }
  const client = engine(ctx);
  if (!client.mcp.auth) throw new Error("MCP auth removal is unavailable for this workspace.");
  unwrap(await client.mcp.disconnect({ name }));
  unwrap(await client.mcp.auth.remove({ name }));
}

export async function connectMcp(ctx: SettingsContext, name: string, connect: boolean): Promise<void> {
  const client = engine(ctx);
  unwrap(connect ? await client.mcp.connect({ name }) : await client.mcp.disconnect({ name }));
}
