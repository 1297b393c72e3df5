import { queryOptions, type QueryClient } from "@tanstack/react-query";
import { adminClient } from "../../account/runtime";
import { interfaceStore } from "../../core/store/appStore";
import { engineKeys } from "../../core/cacheKeys";
import { skillsQuery } from "../../session/api/queries";
import type { SettingsContext } from "../context";
import { markData } from "../automations/parts";

export const skillKeys = {
  all: (ctx: SettingsContext) => ["settings", "skills", ctx.scope?.baseUrl ?? "", ctx.scope?.workspaceId ?? ""] as const,
  content: (ctx: SettingsContext, scope: string, name: string) => [...skillKeys.all(ctx), "content", scope, name] as const,
};

export const serverSkillsQuery = (ctx: SettingsContext) =>
  queryOptions({
    queryKey: skillKeys.all(ctx),
    enabled: !!ctx.server && !!ctx.scope,
    queryFn: async (): Promise<unknown[]> =>
      markData("工作区技能", (await ctx.server!.listSkills(ctx.scope!.workspaceId, { includeGlobal: true })).items ?? []),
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

// The server answers its skill list from memory for a short while after reading it.
const SERVER_LIST_FRESH_MS = 300;

/**
 * After any change: the shown list takes the change at once, both skill lists are read again (once more after
 * the server's kept answer has gone stale) and the engine is told it should reload.
 */
export async function skillsChanged(
  ctx: SettingsContext,
  qc: QueryClient,
  change: { name: string; scope: string; action: "added" | "updated" | "removed"; description?: string | null },
) {
  const trigger = { type: "skill", name: change.name, action: change.action };
  interfaceStore().getState().markReloadRequired("skills", trigger);
  qc.setQueryData<unknown[]>(skillKeys.all(ctx), (list) => {
    if (!list) return list;
    const same = (item: unknown) => {
      const r = item as { name?: unknown; scope?: unknown };
      return r.name === change.name && (r.scope === "global" ? "global" : "project") === change.scope;
    };
    const rest = list.filter((item) => !same(item));
    if (change.action === "removed") return rest;
    const kept = list.find(same) as Record<string, unknown> | undefined;
    return [...rest, { ...kept, name: change.name, scope: change.scope, description: change.description ?? kept?.description ?? null }];
  });
  const refetch = () =>
    Promise.all([
      qc.invalidateQueries({ queryKey: skillKeys.all(ctx) }),
      qc.invalidateQueries({ queryKey: engineKeys.skills(ctx.connection) }),
    ]);
  await refetch();
  await new Promise((r) => setTimeout(r, SERVER_LIST_FRESH_MS));
  await refetch();
}

export function prefetchSkillLists(ctx: SettingsContext, qc: QueryClient): Promise<unknown> {
  const loads: Promise<unknown>[] = [qc.prefetchQuery(skillsQuery(ctx.connection))];
  if (ctx.server && ctx.scope) loads.push(qc.prefetchQuery(serverSkillsQuery(ctx)));
  return Promise.all(loads);
}
