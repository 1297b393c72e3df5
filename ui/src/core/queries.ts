import { QueryClient, queryOptions } from "@tanstack/react-query";
import type { Session, SessionMessagesResponse } from "@opencode-ai/sdk/v2/client";
import { isDesktop } from "../bridge/install";
import { createEngineClient, unwrapList } from "../engine/client";
import { engineDown, type EngineConnection } from "../engine/connection";
import { appBuildInfo, engineInfo, quillionServerInfo, updaterEnvironment, workspaceBootstrap } from "../native/commands";
import { REQUEST_TIMED_OUT } from "../native/timeout";
import { desktopKeys, engineKeys } from "./cacheKeys";
import { withShownText } from "./shownText";
import { localKeyValue } from "./storage";

/** A failure of the way there (no answer in time, no connection) rather than an answer: worth more tries. */
export function transientFailure(error: unknown): boolean {
  const message = error instanceof Error ? error.message : String(error);
  return (
    message === REQUEST_TIMED_OUT ||
    /failed to (connect|send request)|failed to fetch|networkerror|connection (refused|reset)/i.test(message)
  );
}

/** How often a read is tried again: once after an answer, a few times while an engine is still getting ready. */
export function retryRead(failureCount: number, error: unknown): boolean {
  return failureCount < (transientFailure(error) ? 4 : 1);
}

/** One keyed cache for all back-end data: retry once (a few times on no answer), never refetch on focus. */
export function createDataCache(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: { retry: retryRead, refetchOnWindowFocus: false },
    },
  });
}

export const workspacesQuery = () =>
  queryOptions({ queryKey: desktopKeys.workspaces, queryFn: workspaceBootstrap, staleTime: 5_000, retry: 1 });

/** While the local engine is down, how often its state is read again to follow the supervisor's restart. */
export const ENGINE_DOWN_POLL_MS = 1_000;

export const engineQuery = () =>
  queryOptions({
    queryKey: desktopKeys.engine,
    queryFn: engineInfo,
    staleTime: 5_000,
    retry: false,
    refetchInterval: (query) => (engineDown(query.state.data) ? ENGINE_DOWN_POLL_MS : false),
  });

export const buildInfoQuery = () =>
  queryOptions({ queryKey: desktopKeys.buildInfo, queryFn: appBuildInfo, staleTime: Infinity, retry: false });

export const updaterEnvironmentQuery = () =>
  queryOptions({
    queryKey: desktopKeys.updaterEnvironment,
    queryFn: updaterEnvironment,
    staleTime: Infinity,
    retry: false,
  });

export const serverInfoQuery = () =>
  queryOptions({ queryKey: desktopKeys.serverInfo, queryFn: quillionServerInfo, staleTime: 10_000, retry: false });

function sessionTime(s: Session): number {
  return s.time?.updated ?? s.time?.created ?? 0;
}

export const sessionsQuery = (connection: EngineConnection) =>
  queryOptions({
    queryKey: engineKeys.sessions(connection),
    staleTime: 2_000,
    queryFn: async () => {
      const client = createEngineClient(connection);
      const list = unwrapList(
        await client.session.list({ directory: connection.directory ?? undefined, roots: false, limit: 200 }),
        "the session list",
      );
      return [...list].sort((a, b) => sessionTime(b) - sessionTime(a));
    },
  });

export const MESSAGE_PAGE = 120;

export const messagesQuery = (connection: EngineConnection, sessionId: string, limit = MESSAGE_PAGE) =>
  queryOptions({
    queryKey: engineKeys.messages(connection, sessionId, limit),
    staleTime: 0,
    queryFn: async ({ client, queryKey }): Promise<SessionMessagesResponse> => {
      const engine = createEngineClient(connection);
      const fresh = unwrapList(await engine.session.messages({ sessionID: sessionId, limit }), "the session's messages");
      return withShownText(localKeyValue, sessionId, fresh, client.getQueryData<SessionMessagesResponse>(queryKey));
    },
  });

/** Desktop-only data is loaded only when the bridge is present. */
export function desktopOnly(): boolean {
  return isDesktop();
}
