import { queryOptions, type QueryClient } from "@tanstack/react-query";
import { adminClient } from "../../account/runtime";
import { interfaceStore } from "../../core/store/appStore";
import { engineKeys } from "../../core/cacheKeys";
import { skillsQuery } from "../../session/api/queries";
import type { SettingsContext } from "../context";

export const skillKeys = {
  all: (ctx: SettingsContext) => ["settings", "skills", ctx.scope?.baseUrl ?? "", ctx.scope?.workspaceId ?? ""] as const,
  content: (ctx: SettingsContext, scope: string, name: string) => [...skillKeys.all(ctx), "content", scope, name] as const,
};

export const serverSkillsQuery = (ctx: SettingsContext) =>
  queryOptions({
    queryKey: skillKeys.all(ctx),
    enabled: !!ctx.server && !!ctx.scope,
    queryFn: async (): Promise<unknown[]> => (await ctx.server!.listSkills(ctx.scope!.workspaceId, { includeGlobal: true })).items ?? [],
  });

export const skillContentQuery = (ctx: SettingsContext, scope: string, name: string) =>
  queryOptions({
    queryKey: skillKeys.content(ctx, scope, name),
    enabled: !!ctx.server && !!ctx.scope && !!name,
    staleTime: 0,
    queryFn: async (): Promise<string> => {
      const answer = await ctx.server!.getSkill(ctx.scope!.workspaceId, name, { scope, includeGlobal: scope === "global" });
      return typeof answer.content === "string" ? answer.content : "";
    },
  });

export const marketQuery = (signedIn: boolean) =>
  queryOptions({
    queryKey: ["settings", "admin", "skillMarket"] as const,
    enabled: signedIn,
    queryFn: () => adminClient().skillMarket(),
  });

/** After any change: both skill lists are read again and the engine is told it should reload. */
export async function skillsChanged(ctx: SettingsContext, qc: QueryClient, name: string, action: "added" | "updated" | "removed") {
  const trigger = { type: "skill", name, action };
  interfaceStore().getState().markReloadRequired("skills", trigger);
  await Promise.all([
    qc.invalidateQueries({ queryKey: skillKeys.all(ctx) }),
    qc.invalidateQueries({ queryKey: engineKeys.skills(ctx.connection) }),
  ]);
}

export function prefetchSkillLists(ctx: SettingsContext, qc: QueryClient): Promise<unknown> {
  const loads: Promise<unknown>[] = [qc.prefetchQuery(skillsQuery(ctx.connection))];
  if (ctx.server && ctx.scope) loads.push(qc.prefetchQuery(serverSkillsQuery(ctx)));
  return Promise.all(loads);
}
