import { queryOptions, type QueryClient, type QueryKey } from "@tanstack/react-query";
import type { Command, Config, McpStatus, OpencodeClient } from "@opencode-ai/sdk/v2/client";
import { createEngineClient, unwrap, unwrapList } from "../../engine/client";
import type { EngineConnection } from "../../engine/connection";
import { engineKey, engineKeys } from "../../core/cacheKeys";
import type { Agent, ComposerCommand, ModelOption, PendingPermission, PendingQuestion, TodoItem } from "../contracts";
import { matchPaths, walkWorkspace } from "./fileSearch";
import { modelOptions, type ProvidersData } from "./model";
import { composerCommands } from "./slash";
import { normalizeTodos } from "./todos";

export type { ProvidersData };

export interface Skill {
  name: string;
  description: string;
  location: string;
  content: string;
}

/** Stamps each item with when it was first seen; an id already listed keeps its stamp. */
export function stampReceived<T extends { id: string }>(
  items: readonly T[],
  previous: readonly { id: string; receivedAt: number }[] | undefined,
  now: number,
): (T & { receivedAt: number })[] {
  const known = new Map((previous ?? []).map((p) => [p.id, p.receivedAt]));
  return items.map((item) => ({ ...item, receivedAt: known.get(item.id) ?? now }));
}

function previousOf<T>(client: QueryClient, key: QueryKey): T | undefined {
  return client.getQueryData<T>(key);
}

/** Resolves once the page is idle, or after `ms` at the latest. */
function whenIdle(ms: number): Promise<void> {
  return new Promise((resolve) => {
    if (typeof requestIdleCallback === "function") requestIdleCallback(() => resolve(), { timeout: ms });
    else setTimeout(resolve, 0);
  });
}

// A freshly started engine readies its tools and the model's provider on the first prompt it gets, which held
// the first answer of a new engine back by most of a second. Asking for the model's tool list once, while the
// page is idle, has that work done before Enter; the list itself is not kept.
export const engineWarmupQuery = (c: EngineConnection, model: Pick<ModelOption, "providerID" | "modelID">) =>
  queryOptions({
    queryKey: engineKey("warmup", c, model.providerID, model.modelID),
    staleTime: Infinity,
    retry: false,
    queryFn: async (): Promise<boolean> => {
      await whenIdle(2_000);
      const answer = await createEngineClient(c)
        .tool.list({ provider: model.providerID, model: model.modelID })
        .catch(() => null);
      return answer?.error === undefined && answer !== null;
    },
  });

export const permissionsQuery = (c: EngineConnection) =>
  queryOptions({
    queryKey: engineKeys.permissions(c),
    staleTime: 0,
    queryFn: async ({ client, queryKey }): Promise<PendingPermission[]> => {
      const list = unwrapList(await createEngineClient(c).permission.list(), "the pending permissions");
      return stampReceived(list, previousOf<PendingPermission[]>(client, queryKey), Date.now());
    },
  });

export const questionsQuery = (c: EngineConnection) =>
  queryOptions({
    queryKey: engineKeys.questions(c),
    staleTime: 0,
    queryFn: async ({ client, queryKey }): Promise<PendingQuestion[]> => {
      const list = unwrapList(await createEngineClient(c).question.list(), "the pending questions");
      return stampReceived(list, previousOf<PendingQuestion[]>(client, queryKey), Date.now());
    },
  });

export const todosQuery = (c: EngineConnection, sessionId: string) =>
  queryOptions({
    queryKey: engineKeys.todos(c, sessionId),
    staleTime: 0,
    queryFn: async (): Promise<TodoItem[]> => normalizeTodos(unwrap(await createEngineClient(c).session.todo({ sessionID: sessionId }))),
  });

export const configQuery = (c: EngineConnection) =>
  queryOptions({
    queryKey: engineKeys.config(c),
    staleTime: 0,
    queryFn: async (): Promise<Config> => unwrap(await createEngineClient(c).config.get()) ?? {},
  });

/** GET /provider, else GET /config/providers; providers the configuration disables are left out. */
export async function fetchProviders(client: OpencodeClient): Promise<ProvidersData> {
  let data: ProvidersData;
  try {
    const answer = unwrap(await client.provider.list());
    data = { providers: answer?.all ?? [], default: answer?.default ?? {}, connected: answer?.connected ?? null };
  } catch {
    const answer = unwrap(await client.config.providers());
    data = { providers: answer?.providers ?? [], default: answer?.default ?? {}, connected: null };
  }
  let disabled: string[] = [];
  try {
    disabled = unwrap(await client.config.get())?.disabled_providers ?? [];
  } catch {
    // without the configuration nothing is known to be disabled
  }
  if (disabled.length === 0) return data;
  const off = new Set(disabled);
  return { ...data, providers: data.providers.filter((p) => !off.has(p.id)) };
}

export const providersQuery = (c: EngineConnection) =>
  queryOptions({
    queryKey: engineKeys.providers(c),
    staleTime: 0,
    queryFn: () => fetchProviders(createEngineClient(c)),
  });

// One function for every observer and render: a new one each time makes the cache run it again over
// the whole provider list on every render of the composer.
const selectModels = (data: ProvidersData): ModelOption[] => modelOptions(data);

/** The providers' models flattened for the model picker; shares the providers entry of the cache. */
export const modelsQuery = (c: EngineConnection) =>
  queryOptions({
    ...providersQuery(c),
    select: selectModels,
  });

export const skillsQuery = (c: EngineConnection) =>
  queryOptions({
    queryKey: engineKeys.skills(c),
    staleTime: 0,
    queryFn: async (): Promise<Skill[]> => unwrapList(await createEngineClient(c).app.skills(), "the skills"),
  });

export const mcpQuery = (c: EngineConnection) =>
  queryOptions({
    queryKey: engineKeys.mcp(c),
    staleTime: 0,
    queryFn: async (): Promise<Record<string, McpStatus>> => unwrap(await createEngineClient(c).mcp.status()) ?? {},
  });

export async function fetchAgents(client: OpencodeClient): Promise<Agent[]> {
  try {
    const list = unwrapList(await client.app.agents(), "the agents");
    // The engine's own helpers (compaction, summary, title) are hidden: nobody can pick or address them.
    return list.filter((a) => (a.mode === "primary" || a.mode === "all") && !a.hidden);
  } catch {
    return [];
  }
}

export const agentsQuery = (c: EngineConnection) =>
  queryOptions({
    queryKey: engineKeys.agents(c),
    staleTime: 30_000,
    queryFn: () => fetchAgents(createEngineClient(c)),
  });

export const commandsQuery = (c: EngineConnection) =>
  queryOptions({
    queryKey: engineKeys.commands(c),
    staleTime: 30_000,
    queryFn: async (): Promise<ComposerCommand[]> => {
      let list: Command[] | null = null;
      try {
        list = unwrapList(await createEngineClient(c).command.list(), "the commands");
      } catch {
        // the built-in compact stays offered
      }
      return composerCommands(list);
    },
  });

const FILE_LIMIT = 50;
const LISTING_FRESH_MS = 30_000;
const listings = new Map<string, { at: number; paths: Promise<string[]> }>();

/** The workspace's paths from its folder listing, read at most every 30 s per engine and folder. */
function workspaceListing(c: EngineConnection): Promise<string[]> {
  const key = `${c.baseUrl}\u0000${c.directory ?? ""}`;
  const now = Date.now();
  const cached = listings.get(key);
  if (cached && now - cached.at < LISTING_FRESH_MS) return cached.paths;
  const client = createEngineClient(c);
  const paths = walkWorkspace(async (path) => unwrapList(await client.file.list({ path }), "the folder"), { folders: 60, entries: 3000 });
  listings.set(key, { at: now, paths });
  return paths;
}

export const filesQuery = (c: EngineConnection, query: string) =>
  queryOptions({
    queryKey: engineKeys.files(c, query),
    staleTime: 5_000,
    queryFn: async (): Promise<string[]> => {
      try {
        const found = unwrapList(await createEngineClient(c).find.files({ query, dirs: "true", limit: FILE_LIMIT }), "the files");
        if (found.length > 0) return found;
      } catch {
        // the listing below still answers
      }
      try {
        return matchPaths(await workspaceListing(c), query, FILE_LIMIT);
      } catch {
        return [];
      }
    },
  });
