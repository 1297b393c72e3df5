import { queryOptions, type QueryClient } from "@tanstack/react-query";
import { adminClient } from "../../account/runtime";
import { configQuery } from "../../session/api/queries";
import type { ServerScope } from "../../server/scope";
import type { SettingsContext } from "../context";
import type { Json, JobRun } from "./jobs";
import { markData } from "./parts";

export const RUNS_PAGE = 20;
const POLL_MS = 2000;

const scopeKey = (scope: ServerScope | null) => [scope?.baseUrl ?? "", scope?.workspaceId ?? ""] as const;

export const schedulerKeys = {
  all: (scope: ServerScope | null) => ["settings", "scheduler", ...scopeKey(scope)] as const,
  jobs: (scope: ServerScope | null) => ["settings", "scheduler", ...scopeKey(scope), "jobs"] as const,
  status: (scope: ServerScope | null) => ["settings", "scheduler", ...scopeKey(scope), "status"] as const,
  runs: (scope: ServerScope | null, job: string, offset: number) =>
    ["settings", "scheduler", ...scopeKey(scope), "runs", job, offset] as const,
  log: (scope: ServerScope | null, job: string, stamp: string) => ["settings", "scheduler", ...scopeKey(scope), "log", job, stamp] as const,
};

export const jobsQuery = (ctx: SettingsContext) =>
  queryOptions({
    queryKey: schedulerKeys.jobs(ctx.scope),
    enabled: !!ctx.server && !!ctx.scope,
    // A run going on ends by itself: the list follows it until it does.
    refetchInterval: (q) => (q.state.data?.some((job) => job.lastRunStatus === "running") ? POLL_MS : false),
    queryFn: async (): Promise<Json[]> => markData("自动化", (await ctx.server!.listJobs(ctx.scope!.workspaceId)).items ?? []),
  });

export const statusQuery = (ctx: SettingsContext) =>
  queryOptions({
    queryKey: schedulerKeys.status(ctx.scope),
    enabled: !!ctx.server && !!ctx.scope,
    queryFn: (): Promise<Json> => ctx.server!.schedulerStatus(ctx.scope!.workspaceId),
  });

export const runsQuery = (ctx: SettingsContext, job: string, offset: number) =>
  queryOptions({
    queryKey: schedulerKeys.runs(ctx.scope, job, offset),
    enabled: !!ctx.server && !!ctx.scope && !!job,
    refetchInterval: (q) => (q.state.data?.runs.some((run) => run.status === "running") ? POLL_MS : false),
    queryFn: () => ctx.server!.jobRuns<JobRun>(ctx.scope!.workspaceId, job, { limit: RUNS_PAGE, offset }),
  });

/** `stamp` changes when the shown runs do, so a run that just ended finds its lines. */
export const logQuery = (ctx: SettingsContext, job: string, stamp: string) =>
  queryOptions({
    queryKey: schedulerKeys.log(ctx.scope, job, stamp),
    enabled: !!ctx.server && !!ctx.scope && !!job,
    queryFn: async (): Promise<string[]> => {
      const answer = await ctx.server!.jobLogs(ctx.scope!.workspaceId, job, 200);
      return Array.isArray(answer.lines) ? answer.lines.filter((l): l is string => typeof l === "string") : [];
    },
  });

export const templatesQuery = (signedIn: boolean) =>
  queryOptions({
    queryKey: ["settings", "admin", "scheduleTemplates"] as const,
    enabled: signedIn,
    queryFn: () => adminClient().scheduleTemplates(),
  });

/** The engine configuration and the jobs, before the section shows. */
export function prefetchScheduler(ctx: SettingsContext, qc: QueryClient): Promise<unknown> {
  const loads: Promise<unknown>[] = [qc.prefetchQuery(configQuery(ctx.connection))];
  if (ctx.server && ctx.scope) loads.push(qc.prefetchQuery(jobsQuery(ctx)), qc.prefetchQuery(statusQuery(ctx)));
  return Promise.all(loads);
}
