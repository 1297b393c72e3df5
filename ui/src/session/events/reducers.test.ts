import { QueryClient } from "@tanstack/react-query";
import type { Message, Part, Session } from "@opencode-ai/sdk/v2/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { EngineConnection } from "../../engine/connection";
import { engineKeys } from "../../core/cacheKeys";
import { memoryKeyValue } from "../../core/storage";
import { SUBMIT_TIMEOUT_MS } from "../../core/store/errorTurns";
import type { SlashCommandRecord } from "../../core/store/slashCommands";
import { createInterfaceStore } from "../../core/store/store";
import { toastStore } from "../../core/toasts";
import { detectReloadMark } from "../../workbench/reload";
import type { MessageWithParts, PendingPermission } from "../contracts";
import type { EngineEvent } from "./normalize";
import { dropSessionRecords, priorityRecords } from "./queue";
import { createEventReducer, normalizeStatus } from "./reducers";

const c: EngineConnection = {
  workspace: { id: "w1", name: "w", path: "/w", preset: "starter" },
  baseUrl: "http://127.0.0.1:4096",
  directory: "/w",
  auth: null,
};

const ev = (type: string, properties: Record<string, unknown>): EngineEvent => ({ type, properties });

const msg = (id: string, role: "user" | "assistant", created: number, parts: Part[] = []): MessageWithParts => ({
  info: { id, sessionID: "s1", role, time: { created } } as Message,
  parts,
});
const text = (id: string, messageID: string, value: string): Part => ({ id, messageID, sessionID: "s1", type: "text", text: value });

function setup(open: string | null = "s1") {
  const queryClient = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const store = createInterfaceStore({ storage: memoryKeyValue(), desktop: true, macos: false, now: () => 5000 });
  const leaveSession = vi.fn();
  const reducer = createEventReducer({
    queryClient,
    connection: c,
    store,
    openSessionId: () => open,
    leaveSession,
    reloadMarkOf: detectReloadMark,
    forgetSession: dropSessionRecords,
    now: () => 5000,
  });
  const apply = (...events: EngineEvent[]) => events.forEach((e) => reducer.apply(e));
  const messages = (limit = 120) => queryClient.getQueryData<MessageWithParts[]>(engineKeys.messages(c, "s1", limit));
  const toasts = () => toastStore.getState().toasts.map((t) => ({ kind: t.kind, title: t.title, description: t.description }));
  return { queryClient, store, leaveSession, reducer, apply, messages, toasts };
}

beforeEach(() => toastStore.setState({ toasts: [] }));
afterEach(() => vi.useRealTimers());

describe("session list", () => {
  const session = (id: string, updated: number, extra: Partial<Session> = {}) =>
    ({ id, title: id, time: { created: 1, updated }, ...extra }) as Session;

  it("merges an update (members and time) and re-sorts newest first", () => {
    const t = setup();
    t.queryClient.setQueryData(engineKeys.sessions(c), [session("a", 30), session("b", 20, { slug: "keep" })]);
    t.apply(
      ev("session.updated", { sessionID: "b", info: { id: "b", title: "renamed", time: { updated: 40 } } }),
      ev("session.created", { sessionID: "n", info: { id: "n", title: "new", time: { created: 35 } } }),
    );
    const list = t.queryClient.getQueryData<Session[]>(engineKeys.sessions(c))!;
    expect(list.map((s) => s.id)).toEqual(["b", "n", "a"]);
    expect(list[0]).toMatchObject({ title: "renamed", slug: "keep", time: { created: 1, updated: 40 } });
  });

  it("takes the id from sessionID when the record has none, and leaves an unloaded list alone", () => {
    const t = setup();
    t.apply(ev("session.updated", { sessionID: "b", info: { title: "x" } }));
    expect(t.queryClient.getQueryData(engineKeys.sessions(c))).toBeUndefined();
    t.queryClient.setQueryData(engineKeys.sessions(c), [session("b", 1)]);
    t.apply(ev("session.updated", { sessionID: "b", info: { title: "x" } }));
    expect(t.queryClient.getQueryData<Session[]>(engineKeys.sessions(c))![0]).toMatchObject({ id: "b", title: "x" });
  });

  it("a deleted session leaves the list, the cache and every run-state record, and the screen", () => {
    const t = setup("s1");
    const record: SlashCommandRecord = { command: "review", arguments: "", display: "/review", sessionID: "s1", submittedAt: 1 };
    t.queryClient.setQueryData(engineKeys.sessions(c), [session("s1", 2), session("s2", 1)]);
    t.queryClient.setQueryData(engineKeys.messages(c, "s1", 120), [msg("m1", "user", 1)]);
    t.queryClient.setQueryData(engineKeys.todos(c, "s1"), []);
    const s = t.store.getState();
    s.setSessionStatus("s1", "running");
    s.setActiveRunSessionId("s1");
    s.appendSessionErrorTurn("s1", { text: "x", kind: "error" });
    s.rememberLastSubmittedPrompt("s1", { text: "hi", attachments: [] });
    s.rememberPendingSlashCommand("s1", record);
    s.rememberSlashCommandForMessage("m1", record);
    priorityRecords().push({ sessionID: "s1", partID: "p", arrivedAt: 0, flushedAt: 1 });

    t.apply(ev("session.deleted", { sessionID: "s1", info: { id: "s1" } }));

    expect(t.queryClient.getQueryData<Session[]>(engineKeys.sessions(c))!.map((x) => x.id)).toEqual(["s2"]);
    expect(t.queryClient.getQueryData(engineKeys.messages(c, "s1", 120))).toBeUndefined();
    expect(t.queryClient.getQueryData(engineKeys.todos(c, "s1"))).toBeUndefined();
    const after = t.store.getState();
    expect(after.sessionStatusById).toEqual({});
    expect(after.composer.activeRunSessionId).toBeNull();
    expect(after.sessionErrorTurnsById).toEqual({});
    expect(after.lastSubmittedPromptBySession).toEqual({});
    expect(after.pendingSlashCommandBySession).toEqual({});
    expect(after.slashCommandByMessageId).toEqual({});
    expect(priorityRecords()).toHaveLength(0);
    expect(t.leaveSession).toHaveBeenCalledOnce();
  });

  it("deleting a session that is not open stays on the screen", () => {
    const t = setup("s1");
    t.apply(ev("session.deleted", { info: { id: "s2" } }));
    expect(t.leaveSession).not.toHaveBeenCalled();
  });
});

describe("run state", () => {
  it.each([
    ["", "idle"],
    ["IDLE ", "idle"],
    [{ type: "busy" }, "running"],
    ["running", "running"],
    [{ type: "retry", attempt: 2 }, "retry"],
    ["failed", "error"],
    ["Failure", "error"],
    ["error", "error"],
    ["compacting", "running"],
    [null, "idle"],
  ])("status %j normalises to %s", (status, expected) => {
    expect(normalizeStatus(status)).toBe(expected);
  });

  it("a busy status confirms progress: the pending time-out never becomes an error turn", () => {
    vi.useFakeTimers();
    const t = setup();
    t.store.getState().reportSessionSubmitTimeout("s1", "Request timed out.", "m0");
    t.apply(ev("session.status", { sessionID: "s1", status: { type: "busy" } }));
    vi.advanceTimersByTime(SUBMIT_TIMEOUT_MS + 1);
    const s = t.store.getState();
    expect(s.sessionErrorTurnsById).toEqual({});
    expect(s.composer.activeRunSessionId).toBe("s1");
    expect(s.sessionStatusById).toEqual({ s1: "running" });
  });

  it("idle removes the time-out turn already shown, the followed run and the status", () => {
    vi.useFakeTimers();
    const t = setup();
    const s = t.store.getState();
    s.setActiveRunSessionId("s1");
    s.setSessionStatus("s1", "running");
    s.reportSessionSubmitTimeout("s1", "Request timed out.", "m0");
    vi.advanceTimersByTime(SUBMIT_TIMEOUT_MS + 1);
    expect(t.store.getState().sessionErrorTurnsById.s1).toHaveLength(1);
    t.apply(ev("session.status", { sessionID: "s1", status: { type: "idle" } }));
    const after = t.store.getState();
    expect(after.sessionErrorTurnsById).toEqual({});
    expect(after.composer.activeRunSessionId).toBeNull();
    expect(after.sessionStatusById).toEqual({});
  });

  it("a retry status keeps the run followed with its attempt, next try and error, until the run goes on or ends", () => {
    const t = setup();
    const retry = (attempt: number, next: unknown, message: unknown) =>
      ev("session.status", { sessionID: "s1", status: { type: "retry", attempt, next, message } });
    t.apply(retry(1, 9000, "Cannot connect to API: connect ECONNREFUSED 127.0.0.1:9"));
    let s = t.store.getState();
    expect(s.composer.activeRunSessionId).toBe("s1");
    expect(s.sessionStatusById).toEqual({ s1: "retry" });
    expect(s.sessionRetryById.s1).toEqual({ attempt: 1, next: 9000, message: "Cannot connect to API: connect ECONNREFUSED 127.0.0.1:9" });
    // A later attempt replaces the record; a malformed one still counts as a retry.
    t.apply(retry(2, "soon", 42));
    expect(t.store.getState().sessionRetryById.s1).toEqual({ attempt: 2, next: null, message: "" });
    // The model answered: the run goes on without the retry notice.
    t.apply(ev("session.status", { sessionID: "s1", status: { type: "busy" } }));
    expect(t.store.getState().sessionRetryById).toEqual({});
    t.apply(retry(3, 12000, "overloaded"), ev("session.idle", { sessionID: "s1" }));
    s = t.store.getState();
    expect(s.sessionRetryById).toEqual({});
    expect(s.composer.activeRunSessionId).toBeNull();
  });

  it("another session going idle keeps the followed run", () => {
    const t = setup();
    t.store.getState().setActiveRunSessionId("s1");
    t.apply(ev("session.idle", { sessionID: "s2" }));
    expect(t.store.getState().composer.activeRunSessionId).toBe("s1");
  });

  it("session.idle refetches the sessions, its messages and its to-dos", () => {
    const t = setup();
    const keys = [engineKeys.sessions(c), engineKeys.messages(c, "s1", 120), engineKeys.todos(c, "s1"), engineKeys.todos(c, "s2")];
    for (const key of keys) t.queryClient.setQueryData(key, []);
    t.apply(ev("session.idle", { sessionID: "s1" }));
    expect(keys.map((key) => t.queryClient.getQueryState(key)?.isInvalidated)).toEqual([true, true, true, false]);
  });

  const errors: [string, unknown, string | null, Record<string, string>][] = [
    ["aborted: no toast, status cleared", { name: "MessageAbortedError", data: { message: "Aborted" } }, null, {}],
    ["provider error: toast with its message", { name: "APIError", data: { message: "rate limited" } }, "rate limited", { s1: "error" }],
    ["error without a message: its name", { name: "UnknownError" }, "UnknownError", { s1: "error" }],
  ];
  it.each(errors)("session.error, %s", (_name, error, toastTitle, status) => {
    const t = setup();
    const s = t.store.getState();
    s.setSessionStatus("s1", "running");
    s.setActiveRunSessionId("s1");
    s.rememberPendingSlashCommand("s1", { command: "x", arguments: "", display: "/x", sessionID: "s1", submittedAt: 1 });
    t.queryClient.setQueryData(engineKeys.messages(c, "s1", 120), []);
    t.apply(ev("session.error", { sessionID: "s1", error }));
    const after = t.store.getState();
    expect(after.sessionStatusById).toEqual(status);
    expect(after.composer.activeRunSessionId).toBeNull();
    expect(Object.keys(after.pendingSlashCommandBySession)).toEqual(toastTitle ? [] : ["s1"]);
    expect(t.toasts()).toEqual(toastTitle ? [{ kind: "error", title: toastTitle, description: undefined }] : []);
    expect(t.queryClient.getQueryState(engineKeys.messages(c, "s1", 120))?.isInvalidated).toBe(true);
  });

  it("compaction ends the followed run and refetches the session's messages", () => {
    const t = setup();
    t.store.getState().setActiveRunSessionId("s1");
    t.store.getState().setSessionStatus("s1", "running");
    t.queryClient.setQueryData(engineKeys.messages(c, "s1", 120), []);
    t.apply(ev("session.compacted", { sessionID: "s1" }));
    expect(t.store.getState().composer.activeRunSessionId).toBeNull();
    expect(t.store.getState().sessionStatusById).toEqual({});
    expect(t.queryClient.getQueryState(engineKeys.messages(c, "s1", 120))?.isInvalidated).toBe(true);
  });
});

describe("messages of the open session", () => {
  it("inserts new messages in creation order, ties by id, in every cached page size", () => {
    const t = setup();
    const seed = [msg("m1", "user", 10), msg("m4", "assistant", 30)];
    t.queryClient.setQueryData(engineKeys.messages(c, "s1", 120), seed);
    t.queryClient.setQueryData(engineKeys.messages(c, "s1", 240), seed);
    t.apply(
      ev("message.created", { sessionID: "s1", info: msg("m3", "user", 20).info }),
      ev("message.updated", { sessionID: "s1", info: msg("m2", "assistant", 20).info }),
      ev("message.updated", { sessionID: "s1", info: msg("m5", "assistant", 40).info }),
    );
    expect(t.messages()!.map((m) => m.info.id)).toEqual(["m1", "m2", "m3", "m4", "m5"]);
    expect(t.messages(240)!.map((m) => m.info.id)).toEqual(["m1", "m2", "m3", "m4", "m5"]);
  });

  it("an updated message keeps its parts; other messages keep their identity", () => {
    const t = setup();
    const seed = [msg("m1", "user", 10), msg("m2", "assistant", 20, [text("p1", "m2", "hi")])];
    t.queryClient.setQueryData(engineKeys.messages(c, "s1", 120), seed);
    t.apply(ev("message.updated", { info: { ...seed[1].info, finish: "stop" } }));
    const list = t.messages()!;
    expect(list[0]).toBe(seed[0]);
    expect(list[1].parts).toBe(seed[1].parts);
    expect(list[1].info).toMatchObject({ finish: "stop" });
  });

  it("messages of a session that is not open are not written", () => {
    const t = setup("s2");
    const seed = [msg("m1", "user", 10)];
    t.queryClient.setQueryData(engineKeys.messages(c, "s1", 120), seed);
    t.apply(ev("message.updated", { info: msg("m2", "assistant", 20).info }), ev("message.removed", { sessionID: "s1", messageID: "m1" }));
    expect(t.messages()).toBe(seed);
  });

  it("a user message takes over the pending slash command; an assistant error is shown once", () => {
    const t = setup();
    const record: SlashCommandRecord = { command: "review", arguments: "", display: "/review", sessionID: "s1", submittedAt: 1 };
    t.store.getState().rememberPendingSlashCommand("s1", record);
    const failed = { ...msg("m2", "assistant", 20).info, error: { name: "APIError", data: { message: "quota" } } };
    const aborted = { ...msg("m3", "assistant", 30).info, error: { name: "MessageAbortedError", data: { message: "x" } } };
    t.apply(
      ev("message.updated", { info: msg("m1", "user", 10).info }),
      ev("message.updated", { info: failed }),
      ev("message.updated", { info: failed }),
      ev("message.updated", { info: aborted }),
    );
    expect(t.store.getState().slashCommandByMessageId).toEqual({ m1: record });
    expect(t.store.getState().pendingSlashCommandBySession).toEqual({});
    expect(t.toasts()).toEqual([{ kind: "error", title: "quota", description: undefined }]);
  });

  it("command.executed remembers the command's display for its message", () => {
    const t = setup();
    t.apply(ev("command.executed", { name: "review", arguments: " fix the tests ", sessionID: "s1", messageID: "m9" }));
    expect(t.store.getState().slashCommandByMessageId.m9).toMatchObject({
      command: "review",
      arguments: "fix the tests",
      display: "/review fix the tests",
      sessionID: "s1",
    });
  });

  it("removes messages and parts", () => {
    const t = setup();
    t.queryClient.setQueryData(engineKeys.messages(c, "s1", 120), [
      msg("m1", "user", 10),
      msg("m2", "assistant", 20, [text("p1", "m2", "a"), text("p2", "m2", "b")]),
    ]);
    t.apply(
      ev("message.removed", { sessionID: "s1", messageID: "m1" }),
      ev("message.part.removed", { sessionID: "s1", messageID: "m2", partID: "p1" }),
    );
    expect(t.messages()!.map((m) => [m.info.id, m.parts.map((p) => p.id)])).toEqual([["m2", ["p2"]]]);
  });
});

describe("parts of the open session", () => {
  const updated = (part: Part, extra: Record<string, unknown> = {}) => ev("message.part.updated", { sessionID: "s1", part, ...extra });

  it("keeps parts sorted by id and creates a missing message as an empty assistant message", () => {
    const t = setup();
    t.queryClient.setQueryData(engineKeys.messages(c, "s1", 120), [
      msg("m1", "user", 10),
      msg("m2", "assistant", 20, [text("p3", "m2", "")]),
    ]);
    t.apply(updated(text("p5", "m2", "")), updated(text("p1", "m2", "")), updated(text("p9", "m7", "new")));
    const list = t.messages()!;
    expect(list[1].parts.map((p) => p.id)).toEqual(["p1", "p3", "p5"]);
    expect(list[2].info).toMatchObject({ id: "m7", role: "assistant", sessionID: "s1" });
    expect(list[2].parts.map((p) => p.id)).toEqual(["p9"]);
  });

  it.each([
    ["delta appended when the text does not end with it", "hel", "lo", "hello"],
    ["delta already in the text", "hello", "lo", "hello"],
    ["no delta: the part's own text", "hel", undefined, "server text"],
  ])("text part update: %s", (_name, cached, delta, expected) => {
    const t = setup();
    t.queryClient.setQueryData(engineKeys.messages(c, "s1", 120), [msg("m2", "assistant", 20, [text("p1", "m2", cached)])]);
    t.apply(updated(text("p1", "m2", "server text"), delta === undefined ? {} : { delta }));
    expect(t.messages()![0].parts[0]).toMatchObject({ text: expected });
  });

  it.each([
    ["appends to a string field", { text: "ab" }, "text", "c", { text: "abc" }],
    ["sets an absent field", { text: "ab" }, "summary", "x", { text: "ab", summary: "x" }],
    ["leaves a field that is not a string", { text: "ab", meta: { n: 1 } }, "meta", "x", { meta: { n: 1 } }],
  ])("part delta %s", (_name, fields, field, delta, expected) => {
    const t = setup();
    const other = msg("m1", "user", 10, [text("u1", "m1", "question")]);
    const part = { ...text("p1", "m2", ""), ...fields } as Part;
    const sibling = text("p2", "m2", "kept");
    t.queryClient.setQueryData(engineKeys.messages(c, "s1", 120), [other, msg("m2", "assistant", 20, [part, sibling])]);
    t.apply(ev("message.part.delta", { sessionID: "s1", messageID: "m2", partID: "p1", field, delta }));
    const list = t.messages()!;
    expect(list[1].parts[0]).toMatchObject(expected);
    expect(list[0]).toBe(other);
    expect(list[1].parts[1]).toBe(sibling);
  });

  it("a delta for a part the cache lost asks the engine for the messages once, and appends nothing", () => {
    const t = setup();
    const invalidate = vi.spyOn(t.queryClient, "invalidateQueries");
    // A refetch that answered from before the reply existed holds only the question.
    const before = [msg("m1", "user", 10, [text("u1", "m1", "question")])];
    t.queryClient.setQueryData(engineKeys.messages(c, "s1", 120), before);
    for (const d of ["a", "b"])
      t.apply(ev("message.part.delta", { sessionID: "s1", messageID: "m2", partID: "p1", field: "text", delta: d }));
    expect(t.messages()).toBe(before);
    const asked = invalidate.mock.calls.filter(
      ([f]) => JSON.stringify(f?.queryKey) === JSON.stringify(engineKeys.sessionMessages(c, "s1")),
    );
    expect(asked).toHaveLength(1);
  });

  it("a delta confirms progress of a pending time-out unless it is for the message before the send", () => {
    vi.useFakeTimers();
    const t = setup();
    const s = t.store.getState();
    const delta = (messageID: string) => ev("message.part.delta", { sessionID: "s1", messageID, partID: "p", field: "text", delta: "x" });
    s.reportSessionSubmitTimeout("s1", "Request timed out.", "m1");
    t.apply(delta("m1"));
    vi.advanceTimersByTime(SUBMIT_TIMEOUT_MS + 1);
    expect(t.store.getState().sessionErrorTurnsById.s1).toHaveLength(1);
    s.clearSessionErrorTurns("s1");
    s.reportSessionSubmitTimeout("s1", "Request timed out.", "m1");
    t.apply(delta("m2"));
    vi.advanceTimersByTime(SUBMIT_TIMEOUT_MS + 1);
    expect(t.store.getState().sessionErrorTurnsById).toEqual({});
  });

  it("a todowrite tool part replaces the session's to-dos", () => {
    const t = setup("s2");
    const part = {
      id: "p1",
      messageID: "m2",
      sessionID: "s1",
      type: "tool",
      tool: "todowrite",
      callID: "c",
      state: { status: "running", input: { todos: [{ content: " Write tests ", status: "in_progress" }, { title: "Ship" }] } },
    } as unknown as Part;
    t.apply(updated(part));
    expect(t.queryClient.getQueryData(engineKeys.todos(c, "s1"))).toEqual([
      { id: "todo-0-in_progress-normal-Write tests", content: "Write tests", status: "in_progress", priority: "normal" },
      { id: "todo-1-pending-normal-Ship", content: "Ship", status: "pending", priority: "normal" },
    ]);
  });

  it.each([
    ["completed edit of the engine configuration", "edit", "completed", "/w/opencode.json", ["config"]],
    ["completed write of a skill", "write", "completed", "/w/.opencode/skills/docs/SKILL.md", ["skills"]],
    ["edit still waiting for permission", "edit", "pending", "/w/opencode.json", []],
    ["read of the configuration", "read", "completed", "/w/opencode.json", []],
  ])("reload required: %s", (_name, tool, status, filePath, reasons) => {
    const t = setup();
    const part = {
      id: "p1",
      messageID: "m2",
      sessionID: "s1",
      type: "tool",
      tool,
      callID: "c",
      state: { status, input: { filePath } },
    } as unknown as Part;
    t.apply(updated(part));
    expect(t.store.getState().reload.reasons).toEqual(reasons);
  });
});

describe("permission and question requests", () => {
  const asked = (id: string, sessionID = "s1") =>
    ev("permission.asked", { id, sessionID, permission: "bash", patterns: ["*"], metadata: {}, always: [] });

  it("merges asked items (keeping when they were first received) and removes replied ones within their session", async () => {
    const t = setup();
    t.queryClient.setQueryData<PendingPermission[]>(engineKeys.permissions(c), [
      { ...(asked("r1").properties as unknown as PendingPermission), receivedAt: 1 },
    ]);
    t.apply(asked("r1"), asked("r2"), asked("r3", "s2"), ev("permission.asked", { id: "no-session" }));
    await t.reducer.settled();
    const list = () => t.queryClient.getQueryData<PendingPermission[]>(engineKeys.permissions(c))!;
    expect(list().map((p) => [p.id, p.receivedAt])).toEqual([
      ["r1", 1],
      ["r2", 5000],
      ["r3", 5000],
    ]);
    t.apply(
      ev("permission.replied", { sessionID: "s9", requestID: "r1", reply: "once" }),
      ev("permission.replied", { sessionID: "s1", requestID: "r2", reply: "once" }),
      ev("permission.replied", { id: "r3" }),
    );
    await t.reducer.settled();
    expect(list().map((p) => p.id)).toEqual(["r1"]);
  });

  it("a fetch in flight is cancelled so its older answer cannot overwrite the event", async () => {
    const t = setup();
    let answer: (v: unknown[]) => void = () => {};
    const fetching = t.queryClient.fetchQuery({
      queryKey: engineKeys.questions(c),
      queryFn: () => new Promise<unknown[]>((resolve) => (answer = resolve)),
    });
    t.apply(ev("question.asked", { id: "q1", sessionID: "s1", questions: [] }));
    await t.reducer.settled();
    answer([]);
    await fetching.catch(() => {});
    expect(t.queryClient.getQueryData<{ id: string }[]>(engineKeys.questions(c))!.map((q) => q.id)).toEqual(["q1"]);
    t.apply(ev("question.rejected", { sessionID: "s1", requestID: "q1" }));
    await t.reducer.settled();
    expect(t.queryClient.getQueryData(engineKeys.questions(c))).toEqual([]);
  });
});

describe("other events", () => {
  it("todo.updated replaces the session's list with normalised items", () => {
    const t = setup();
    t.apply(ev("todo.updated", { sessionID: "s1", todos: [{ id: "t1", content: "a", status: "completed", priority: "high" }, {}] }));
    expect(t.queryClient.getQueryData(engineKeys.todos(c, "s1"))).toEqual([
      { id: "t1", content: "a", status: "completed", priority: "high" },
      { id: "todo-1-pending-normal-item", content: "", status: "pending", priority: "normal" },
    ]);
  });

  const toasts: [string, EngineEvent, { kind: string; title: string; description?: string }[]][] = [
    [
      "engine toast",
      ev("tui.toast.show", { message: " Saved ", title: "Config", variant: "success" }),
      [{ kind: "success", title: "Saved", description: "Config" }],
    ],
    ["engine toast of unknown variant", ev("tui.toast.show", { message: "m", variant: "fancy" }), [{ kind: "info", title: "m" }]],
    ["engine toast without message", ev("tui.toast.show", { message: "  ", title: "t" }), []],
    [
      "update with version",
      ev("installation.update-available", { version: "1.2.3" }),
      [{ kind: "info", title: "OpenCode 1.2.3 可更新。" }],
    ],
    ["update without version", ev("installation.update-available", {}), [{ kind: "info", title: "OpenCode 有可用更新。" }]],
    [
      "browser failed",
      ev("mcp.browser.open.failed", { url: "http://x" }),
      [{ kind: "error", title: "MCP 浏览器打开失败。", description: "http://x" }],
    ],
    ["worktree failed", ev("worktree.failed", {}), [{ kind: "error", title: "工作区事件处理失败。" }]],
    ["workspace failed", ev("workspace.failed", { message: "disk full" }), [{ kind: "error", title: "disk full" }]],
    ["workspace ready without name", ev("workspace.ready", {}), []],
    [
      "worktree ready",
      ev("worktree.ready", { name: "", branch: "feat" }),
      [{ kind: "success", title: "工作树已就绪。", description: "feat" }],
    ],
  ];
  it.each(toasts)("%s", (_name, event, expected) => {
    const t = setup();
    t.apply(event);
    expect(t.toasts()).toEqual(expected.map((e) => ({ description: undefined, ...e })));
  });

  it("prompt text is appended to the composer unless blank", () => {
    const t = setup();
    t.store.getState().setComposerText("first");
    t.apply(ev("tui.prompt.append", { text: "  " }), ev("tui.prompt.append", { text: "second" }));
    expect(t.store.getState().composer.text).toBe("first\nsecond");
  });

  it("a hot reload clears the reload state and refetches configuration-derived data", () => {
    const t = setup();
    t.store.getState().markReloadRequired("skills");
    const keys = [
      engineKeys.config(c),
      engineKeys.skills(c),
      engineKeys.commands(c),
      engineKeys.messages(c, "s7", 120),
      engineKeys.todos(c, "s1"),
    ];
    for (const key of keys) t.queryClient.setQueryData(key, []);
    t.apply(ev("opencode.hotreload.applied", {}));
    expect(t.store.getState().reload.pending).toBe(false);
    expect(keys.map((key) => t.queryClient.getQueryState(key)?.isInvalidated)).toEqual([true, true, true, true, false]);
  });

  it("changed MCP tools refetch the MCP status and the composer commands", () => {
    const t = setup();
    const keys = [engineKeys.mcp(c), engineKeys.commands(c), engineKeys.config(c)];
    for (const key of keys) t.queryClient.setQueryData(key, []);
    t.apply(ev("mcp.tools.changed", { server: "gh" }));
    expect(keys.map((key) => t.queryClient.getQueryState(key)?.isInvalidated)).toEqual([true, true, false]);
  });
});
