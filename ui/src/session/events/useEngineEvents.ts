// One event subscription per active engine connection, folded into the cache and the store.
import { notifyManager, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useEffect, useRef } from "react";
import { createStore, type StoreApi } from "zustand/vanilla";
import type { EngineConnection } from "../../engine/connection";
import { createEngineClient, unwrap } from "../../engine/client";
import { appFetch } from "../../native/http";
import { interfaceStore } from "../../core/store/appStore";
import { engineKeys } from "../../core/cacheKeys";
import { rememberShownText, unfinishedText } from "../../core/shownText";
import { localKeyValue } from "../../core/storage";
import type { InterfaceStore } from "../../core/store/store";
import type { MessageWithParts } from "../contracts";
import { openSessionStore } from "../openSession";
import { markSend, sendMarkPending } from "../../core/sendMarks";
import { createLiveTracker } from "./live";
import { normalizeEvent, type EngineEvent } from "./normalize";
import { browserScheduler, createEventQueue, dropSessionRecords, eventSessionId, type Scheduler } from "./queue";
import { createEventReducer, type EventContext } from "./reducers";
import { subscribeEventStream, type FetchFn } from "./sse";

/** GET /event of the connection, with the directory as a query parameter. */
export function eventStreamUrl(connection: EngineConnection): string {
  const url = new URL(`${connection.baseUrl.replace(/\/+$/, "")}/event`);
  if (connection.directory && !url.searchParams.has("directory")) url.searchParams.set("directory", connection.directory);
  return url.toString();
}

export interface EngineEventsOptions {
  connection: EngineConnection;
  queryClient: QueryClient;
  store: StoreApi<InterfaceStore>;
  leaveSession: () => void;
  reloadMarkOf?: EventContext["reloadMarkOf"];
  openSessionId?: () => string | null;
  /** No time-out wraps it: the stream stays open for as long as the connection lives. */
  fetch?: FetchFn;
  scheduler?: Scheduler;
  sleep?: (ms: number, signal: AbortSignal) => Promise<void>;
  /** The stream was lost; it reconnects by itself. */
  onDrop?: () => void;
  /** Read the engine's state again on the first open too: this subscription follows an engine that went away. */
  resyncOnOpen?: boolean;
  /** Overrides how run statuses are read after a drop. */
  readStatuses?: (connection: EngineConnection) => Promise<Record<string, unknown> | null>;
}

/** Whether the engine's run statuses were read: from then on a session without a run status is idle. */
export const runStatusesRead = createStore<{ read: boolean }>()(() => ({ read: false }));

/** Run statuses of the engine's sessions; null when they cannot be read. */
async function readStatuses(connection: EngineConnection): Promise<Record<string, unknown> | null> {
  try {
    const client = createEngineClient(connection);
    return unwrap(await client.session.status({ directory: connection.directory ?? undefined })) ?? {};
  } catch {
    return null;
  }
}

/**
 * Whether an event brings answer text to the open session: the first one after a send is the first word's way
 * in. Text of a message announced as the person's own (their prompt coming back) does not count.
 */
export function bringsText(
  e: EngineEvent,
  openSessionId: string | null,
  roleOf: (messageId: string) => string | undefined = () => undefined,
): boolean {
  if (openSessionId === null || eventSessionId(e) !== openSessionId) return false;
  const p = e.properties;
  if (e.type === "message.part.delta") {
    return p.field === "text" && typeof p.delta === "string" && p.delta !== "" && roleOf(String(p.messageID)) !== "user";
  }
  if (e.type !== "message.part.updated") return false;
  const part = p.part as { type?: unknown; text?: unknown; messageID?: unknown } | undefined;
  return part?.type === "text" && typeof part.text === "string" && part.text !== "" && roleOf(String(part.messageID)) !== "user";
}

/**
 * The stream opens once the engine serves the directory: reads of this engine that failed before (an engine
 * still loading the project answers late or not at all) are made again rather than left as errors.
 */
export function refetchFailed(queryClient: QueryClient, connection: EngineConnection) {
  void queryClient.refetchQueries({
    type: "active",
    predicate: (q) =>
      q.state.status === "error" &&
      q.queryKey[0] === "desktop" &&
      q.queryKey[2] === connection.workspace.id &&
      q.queryKey[3] === connection.baseUrl,
  });
}

/** Starts the subscription; the returned function stops it and drops what is still queued. */
export function startEngineEvents(options: EngineEventsOptions): () => void {
  const { connection, queryClient } = options;
  const openSessionId = options.openSessionId ?? (() => openSessionStore.getState().sessionId);
  const controller = new AbortController();
  const reducer = createEventReducer({
    queryClient,
    connection,
    store: options.store,
    openSessionId,
    leaveSession: options.leaveSession,
    reloadMarkOf: options.reloadMarkOf,
    forgetSession: dropSessionRecords,
  });
  const live = createLiveTracker();
  const roleOf = (messageId: string) => live.roleOf(messageId);
  const openMessages = () => {
    const id = openSessionId();
    if (!id) return undefined;
    for (const [, data] of queryClient.getQueriesData<MessageWithParts[]>({
      queryKey: engineKeys.sessionMessages(connection, id),
    })) {
      if (data) return data;
    }
    return undefined;
  };
  const queue = createEventQueue({
    scheduler: options.scheduler ?? browserScheduler,
    openSessionId,
    isLive: (e) => live.isLive(e, openSessionId(), openMessages),
    apply: (events) => {
      if (sendMarkPending("flush-text") && events.some((e) => bringsText(e, openSessionId(), roleOf))) markSend("flush-text");
      notifyManager.batch(() => {
        for (const e of events) {
          try {
            reducer.apply(e);
          } catch (error) {
            // One malformed event must not stop the ones after it.
            console.warn(`Engine event ${e.type} was not applied`, error);
          }
        }
      });
    },
  });
  // Events sent while the stream was down are lost: once it is back, what they would have changed is read again.
  let missed = options.resyncOnOpen ?? false;
  // Run statuses are read on every open: a run that started before this page, or ended while the stream was
  // down, is known only from them.
  const resync = async (refetch: boolean) => {
    const statuses = await (options.readStatuses ?? readStatuses)(connection);
    if (controller.signal.aborted) return;
    reducer.resync(statuses, refetch);
    if (statuses) runStatusesRead.setState({ read: true });
  };
  // The engine may be gone with words it never wrote down: what the person saw of them is kept. The stream can
  // be stopped here (the engine was seen down, or replaced) before it notices the drop itself.
  const keepShownText = () => {
    const open = openSessionId();
    if (open) rememberShownText(localKeyValue, open, unfinishedText(openMessages()));
  };
  const headers: Record<string, string> = {};
  if (connection.auth) headers.Authorization = connection.auth;
  void subscribeEventStream({
    url: eventStreamUrl(connection),
    fetch: options.fetch ?? appFetch,
    headers,
    signal: controller.signal,
    sleep: options.sleep,
    onOpen: () => {
      void resync(missed);
      missed = false;
      refetchFailed(queryClient, connection);
    },
    onDrop: () => {
      missed = true;
      keepShownText();
      options.onDrop?.();
    },
    onMessage: (message) => {
      const event = normalizeEvent(message.data);
      if (!event) return;
      live.observe(event, openSessionId());
      if (sendMarkPending("event-text") && bringsText(event, openSessionId(), roleOf)) markSend("event-text");
      queue.push(event);
    },
  });
  return () => {
    keepShownText();
    controller.abort();
    queue.dispose();
  };
}

export interface UseEngineEventsOptions {
  leaveSession: () => void;
  reloadMarkOf?: EventContext["reloadMarkOf"];
  fetch?: FetchFn;
  /** Changes when the engine behind the connection is another process (a restart on the same address). */
  engineGeneration?: string | number | null;
  /** The stream was lost: the engine may be gone or restarting. */
  onDrop?: () => void;
  readStatuses?: EngineEventsOptions["readStatuses"];
}

/**
 * Follows the active connection: remade when its workspace, base URL, directory or
 * authorization changes, or its engine is another process; stopped while there is none.
 */
export function useEngineEvents(connection: EngineConnection | null, options: UseEngineEventsOptions) {
  const queryClient = useQueryClient();
  const latest = useRef({ connection, options });
  useEffect(() => {
    latest.current = { connection, options };
  });
  // The workspace the last subscription followed: a new one for the same workspace comes after a change
  // of engine, so what happened in between is read again.
  const lastWorkspace = useRef<string | null>(null);
  const workspaceId = connection?.workspace.id ?? null;
  const baseUrl = connection?.baseUrl ?? null;
  const directory = connection?.directory ?? null;
  const auth = connection?.auth ?? null;
  const generation = options.engineGeneration ?? null;
  useEffect(() => {
    const current = latest.current.connection;
    if (!current || workspaceId === null || baseUrl === null) return;
    const opts = latest.current.options;
    const resyncOnOpen = lastWorkspace.current === workspaceId;
    lastWorkspace.current = workspaceId;
    return startEngineEvents({
      connection: current,
      queryClient,
      store: interfaceStore(),
      leaveSession: () => latest.current.options.leaveSession(),
      reloadMarkOf: (edit) => latest.current.options.reloadMarkOf?.(edit) ?? null,
      onDrop: () => latest.current.options.onDrop?.(),
      fetch: opts.fetch,
      readStatuses: opts.readStatuses,
      resyncOnOpen,
    });
  }, [queryClient, workspaceId, baseUrl, directory, auth, generation]);
}
