import { QueryClient } from "@tanstack/react-query";
import type { Part } from "@opencode-ai/sdk/v2/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createEngineClient } from "../../engine/client";
import type { EngineConnection } from "../../engine/connection";
import type { WorkspaceInfo } from "../../native/types";
import { engineKeys } from "../../core/cacheKeys";
import { KEYS } from "../../core/prefs";
import { messagesQuery } from "../../core/queries";
import { memoryKeyValue } from "../../core/storage";
import { SUBMIT_TIMEOUT_MS } from "../../core/store/errorTurns";
import { createInterfaceStore } from "../../core/store/store";
import type { Attachment, MessageWithParts, SendInput } from "../contracts";
import { createChatActions, REGENERATED, RESENT, TIMEOUT_WARNING } from "./chat";
import { loadDraft, readAgentMemory, saveDraft } from "./drafts";
import { errorAnswer, fakeEngine, noContent, type Handler } from "./fakeEngine";
import { clearPermissionRulesAhead, ERRORS, SESSION_PERMISSION_RULES, SYSTEM_TEXT } from "./send";

const workspace = { id: "ws1", name: "proj", path: "/proj", preset: "starter" } as WorkspaceInfo;
const connection: EngineConnection = { workspace, baseUrl: "http://127.0.0.1:4096/", directory: "/proj", auth: "Basic dTpw" };

const mockProvider = {
  id: "mock",
  name: "Mock",
  source: "config",
  env: [],
  options: {},
  models: {
    m1: { id: "m1", name: "M1", variants: { high: {} } },
    "gpt-5-codex": { id: "gpt-5-codex", name: "Codex", variants: { xhigh: {}, low: {} } },
  },
};
const providers: Handler = () => ({ all: [mockProvider], default: { mock: "m1" }, connected: ["mock"] });

function setup(routes: Record<string, Handler> = {}, options: { connection?: EngineConnection; open?: string | null } = {}) {
  const engine = fakeEngine({ "GET /provider": providers, ...routes });
  const queryClient = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const store = createInterfaceStore({ storage: memoryKeyValue(), desktop: false, macos: false, now: () => Date.now() });
  const kv = memoryKeyValue();
  const toasts: string[] = [];
  const opened: (string | null)[] = [];
  const busy: boolean[] = [];
  let ids = 0;
  const actions = createChatActions({
    queryClient,
    store,
    storage: kv,
    connection: () => options.connection ?? connection,
    openSession: (id) => opened.push(id),
    openSessionId: () => options.open ?? null,
    setInterruptionBusy: (b) => busy.push(b),
    toast: {
      error: (t) => toasts.push(`error: ${t}`),
      warning: (t) => toasts.push(`warning: ${t}`),
      success: (t) => toasts.push(`success: ${t}`),
    },
    newMessageId: () => `msg_client${++ids}`,
  });
  const writes = () => engine.seen.filter((r) => r.method !== "GET").map((r) => `${r.method} ${r.path}`);
  return { engine, queryClient, store, kv, toasts, opened, busy, actions, writes, state: () => store.getState() };
}

const input = (over: Partial<SendInput> = {}): SendInput => ({
  sessionId: "s1",
  text: "hi",
  attachments: [],
  controls: {},
  ...over,
});

const attachment = (name: string, text: string, mimeType: string): Attachment => ({
  id: name,
  name,
  mimeType,
  size: text.length,
  kind: "file",
  file: new File([text], name, { type: mimeType }),
  previewUrl: "blob:preview",
});

afterEach(() => {
  clearPermissionRulesAhead();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("the rules write begun while typing", () => {
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it("is made once however often the person types, and the send uses it instead of writing again", async () => {
    const t = setup();
    t.actions.prepareSend?.("s1");
    t.actions.prepareSend?.("s1");
    await settle();
    expect(t.writes()).toEqual(["PATCH /session/s1"]);
    expect(await t.actions.send(input())).toBe(true);
    expect(t.writes()).toEqual(["PATCH /session/s1", "POST /session/s1/prompt_async"]);
    // The next message begins its own write.
    t.actions.prepareSend?.("s1");
    await settle();
    expect(t.writes()).toEqual(["PATCH /session/s1", "POST /session/s1/prompt_async", "PATCH /session/s1"]);
  });

  it("keeps the rules before the prompt when Enter comes while the write is still under way", async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const order: string[] = [];
    const t = setup({
      "PATCH /session/*": async (_r, [id]) => {
        await gate;
        order.push("rules");
        return { id };
      },
      "POST /session/*/prompt_async": () => {
        order.push("prompt");
        return noContent();
      },
    });
    t.actions.prepareSend?.("s1");
    const sent = t.actions.send(input());
    await settle();
    expect(order).toEqual([]);
    release();
    expect(await sent).toBe(true);
    expect(order).toEqual(["rules", "prompt"]);
  });

  it("is made again at the send when it failed, and a second failure is reported there", async () => {
    let calls = 0;
    const t = setup({
      "PATCH /session/*": (_r, [id]) => (++calls === 1 ? errorAnswer(500, { data: { message: "busy" } }) : { id }),
    });
    t.actions.prepareSend?.("s1");
    await settle();
    expect(await t.actions.send(input())).toBe(true);
    expect(t.writes()).toEqual(["PATCH /session/s1", "PATCH /session/s1", "POST /session/s1/prompt_async"]);

    const failing = setup({ "PATCH /session/*": () => errorAnswer(500, { data: { message: "rules refused" } }) });
    failing.actions.prepareSend?.("s2");
    await settle();
    expect(await failing.actions.send(input({ sessionId: "s2" }))).toBe(false);
    expect(failing.writes()).toEqual(["PATCH /session/s2", "PATCH /session/s2"]);
    expect(failing.toasts).toEqual(["error: rules refused"]);
  });
});

describe("sending a prompt", () => {
  it("sets the permission rules, then posts the prompt with model, agent, system text and parts", async () => {
    const t = setup();
    saveDraft(t.kv, "ws1", "s1", { text: "draft", mode: "prompt", collapsedPastes: [] });
    const ok = await t.actions.send(
      input({
        text: "  hi  ",
        attachments: [attachment("notes.txt", "hello", "text/plain"), attachment("blob.bin", "\u0001", "")],
        controls: { agent: "plan", modelRef: "mock/m1", variant: "High" },
      }),
    );
    expect(ok).toBe(true);
    expect(t.writes()).toEqual(["PATCH /session/s1", "POST /session/s1/prompt_async"]);
    const [patch, prompt] = t.engine.seen.filter((r) => r.method !== "GET");
    expect(patch.body).toEqual({ permission: SESSION_PERMISSION_RULES });
    expect(prompt.body).toEqual({
      model: { providerID: "mock", modelID: "m1" },
      agent: "plan",
      variant: "high",
      system: SYSTEM_TEXT,
      parts: [
        { type: "text", text: "hi" },
        { type: "file", url: "data:text/plain;base64,aGVsbG8=", filename: "notes.txt", mime: "text/plain" },
        { type: "file", url: "data:application/octet-stream;base64,AQ==", filename: "blob.bin", mime: "application/octet-stream" },
      ],
    });
    expect(prompt.headers.get("authorization")).toBe("Basic dTpw");
    expect(decodeURIComponent(prompt.headers.get("x-opencode-directory") ?? "")).toBe("/proj");

    const s = t.state();
    expect(s.composer.activeRunSessionId).toBe("s1");
    expect(s.sessionStatusById.s1).toBe("running");
    expect(s.lastSubmittedPromptBySession.s1.text).toBe("  hi  ");
    expect(s.lastSubmittedPromptBySession.s1.attachments[0]).not.toHaveProperty("previewUrl");
    expect(s.composer.sessionControls.s1).toEqual({ agent: "plan", modelRef: "mock/m1", variant: "High" });
    expect(loadDraft(t.kv, "ws1", "s1")).toBeNull();
    expect(readAgentMemory(t.kv)).toEqual({ sessions: { "ws1:s1": "plan" }, workspaces: { ws1: "plan" } });
    expect(t.opened).toEqual(["s1"]);
    expect(t.toasts).toEqual([]);
  });

  it("creates and opens a session first when none is open, with defaults for model and agent", async () => {
    const t = setup();
    expect(await t.actions.send(input({ sessionId: null }))).toBe(true);
    expect(t.writes()).toEqual(["POST /session", "PATCH /session/ses_new", "POST /session/ses_new/prompt_async"]);
    expect(t.engine.find("POST", "/session/ses_new/prompt_async")[0].body).toMatchObject({
      model: { providerID: "mock", modelID: "m1" },
      agent: "build",
    });
    expect(t.opened).toEqual(["ses_new", "ses_new"]);
  });

  it("a send reuses the configuration and providers just read; once they are marked stale it reads them again", async () => {
    let defaultModel = "m1";
    const t = setup({
      "GET /provider": () => ({ all: [mockProvider], default: { mock: defaultModel }, connected: ["mock"] }),
    });
    const reads = () => t.engine.seen.filter((r) => r.method === "GET" && /^\/(provider|config|agent)$/.test(r.path)).length;
    expect(await t.actions.send(input())).toBe(true);
    const first = reads();
    expect(first).toBeGreaterThan(0);
    defaultModel = "gpt-5-codex";
    expect(await t.actions.send(input())).toBe(true);
    expect(reads()).toBe(first);
    await t.queryClient.invalidateQueries({ queryKey: engineKeys.providers(connection) });
    expect(await t.actions.send(input())).toBe(true);
    expect(reads()).toBeGreaterThan(first);
    const prompts = t.engine.find("POST", "/session/s1/prompt_async").map((r) => (r.body as { model: unknown }).model);
    expect(prompts).toEqual([
      { providerID: "mock", modelID: "m1" },
      { providerID: "mock", modelID: "m1" },
      { providerID: "mock", modelID: "gpt-5-codex" },
    ]);
  });

  it("opens the sent-to session only when another one is shown", async () => {
    for (const [open, opened] of [
      ["s1", []],
      ["s2", ["s1"]],
    ] as const) {
      const t = setup({}, { open });
      expect(await t.actions.send(input())).toBe(true);
      expect(t.opened).toEqual(opened);
    }
  });

  it("sends nothing without text or attachments, or without a connection", async () => {
    const t = setup();
    expect(await t.actions.send(input({ text: "  \n " }))).toBe(false);
    const none = setup({}, { connection: undefined });
    const actions = createChatActions({
      queryClient: none.queryClient,
      store: none.store,
      storage: none.kv,
      connection: () => null,
      openSession: () => {},
      openSessionId: () => null,
      setInterruptionBusy: () => {},
      toast: { error: () => {}, warning: () => {}, success: () => {} },
    });
    expect(await actions.send(input())).toBe(false);
    expect(t.engine.seen).toEqual([]);
    expect(none.engine.seen).toEqual([]);
    expect(t.state().sessionStatusById).toEqual({});
  });

  it("a failure shows its message and marks the session errored", async () => {
    const t = setup({
      "POST /session/*/prompt_async": () => errorAnswer(400, { name: "BadRequest", data: { message: "model not found" } }),
    });
    expect(await t.actions.send(input())).toBe(false);
    expect(t.toasts).toEqual(["error: model not found"]);
    expect(t.state().sessionStatusById.s1).toBe("error");
    expect(t.state().composer.activeRunSessionId).toBeNull();
  });
});

describe("slash commands", () => {
  it("sends /review with the following line as its arguments and remembers its display", async () => {
    const t = setup();
    expect(await t.actions.send(input({ text: "/review\nfix the tests" }))).toBe(true);
    expect(t.writes()).toEqual(["PATCH /session/s1", "POST /session/s1/command"]);
    expect(t.engine.find("POST", "/session/s1/command")[0].body).toEqual({
      command: "review",
      arguments: "fix the tests",
      messageID: "msg_client1",
      agent: "build",
      model: "mock/m1",
      parts: [],
    });
    const record = t.state().slashCommandByMessageId.msg_client1;
    expect(record).toMatchObject({ command: "review", arguments: "fix the tests", display: "/review fix the tests", sessionID: "s1" });
    expect(t.state().pendingSlashCommandBySession.s1).toEqual(record);
  });

  it("a failed command forgets its display records", async () => {
    const t = setup({ "POST /session/*/command": () => errorAnswer(404, { data: { message: "Command not found" } }) });
    expect(await t.actions.send(input({ text: "/nope" }))).toBe(false);
    expect(t.state().slashCommandByMessageId).toEqual({});
    expect(t.state().pendingSlashCommandBySession).toEqual({});
    expect(t.toasts).toEqual(["error: Command not found"]);
  });

  it("compact summarises with the chosen model", async () => {
    const t = setup();
    expect(await t.actions.send(input({ text: "/compact" }))).toBe(true);
    expect(t.writes()).toEqual(["PATCH /session/s1", "POST /session/s1/summarize"]);
    expect(t.engine.find("POST", "/session/s1/summarize")[0].body).toEqual({ providerID: "mock", modelID: "m1" });
  });

  it.each([
    ["attachments", {}, { attachments: [attachment("a.txt", "a", "text/plain")] }, ERRORS.compactAttachments],
    ["no model", { "GET /provider": () => ({ all: [], default: {}, connected: [] }) }, {}, ERRORS.compactModel],
  ] as [string, Record<string, Handler>, Partial<SendInput>, string][])("compact fails: %s", async (_name, routes, over, message) => {
    const t = setup(routes);
    expect(await t.actions.send(input({ text: "/compact", ...over }))).toBe(false);
    expect(t.toasts).toEqual([`error: ${message}`]);
    expect(t.writes()).toEqual([]);
  });

  it("compact fails when the engine client cannot summarise", async () => {
    const proto = Object.getPrototypeOf(createEngineClient(connection).session) as Record<string, unknown>;
    const original = proto.summarize;
    proto.summarize = undefined;
    try {
      const t = setup();
      expect(await t.actions.send(input({ text: "/compact" }))).toBe(false);
      expect(t.toasts).toEqual([`error: ${ERRORS.compactUnsupported}`]);
    } finally {
      proto.summarize = original;
    }
  });
});

describe("reasoning effort goes straight to the engine", () => {
  it.each([
    ["ASCII directory as it is", "/proj", "/proj"],
    ["other directories URL-encoded", "/home/我/项目", encodeURIComponent("/home/我/项目")],
  ])("%s", async (_name, directory, header) => {
    const t = setup({}, { connection: { ...connection, directory } });
    await t.actions.send(input({ controls: { modelRef: "mock/gpt-5-codex", variant: "xhigh" } }));
    const [prompt] = t.engine.find("POST", "/session/s1/prompt_async");
    expect(prompt.headers.get("x-opencode-directory")).toBe(header);
    expect(prompt.headers.get("content-type")).toBe("application/json");
    expect(prompt.headers.get("authorization")).toBe("Basic dTpw");
    expect(prompt.body).toEqual({
      model: { providerID: "mock", modelID: "gpt-5-codex" },
      agent: "build",
      system: SYSTEM_TEXT,
      parts: [{ type: "text", text: "hi" }],
      reasoning_effort: "high",
    });
    expect(t.state().sessionStatusById.s1).toBe("running");
  });

  it("commands carry reasoning_effort in place of variant; an error answer fails with its body", async () => {
    const t = setup({ "POST /session/*/command": () => errorAnswer(400, { data: { message: "effort rejected" } }) });
    expect(await t.actions.send(input({ text: "/review x", controls: { modelRef: "mock/gpt-5-codex", variant: "low" } }))).toBe(false);
    expect(t.engine.find("POST", "/session/s1/command")[0].body).toMatchObject({ reasoning_effort: "low", model: "mock/gpt-5-codex" });
    expect(t.engine.find("POST", "/session/s1/command")[0].body).not.toHaveProperty("variant");
    expect(t.toasts).toEqual(["error: effort rejected"]);
  });

  it("a 204 answer counts as success", async () => {
    const t = setup({ "POST /session/*/prompt_async": noContent });
    expect(await t.actions.send(input({ controls: { modelRef: "mock/gpt-5-codex", variant: "xhigh" } }))).toBe(true);
  });
});

describe("submit time-outs", () => {
  const timedOut: Handler = () => Promise.reject(new Error("Request timed out."));
  const shown = (id: string): MessageWithParts => ({
    info: { id, role: "assistant", sessionID: "s1", time: { created: 1 } } as MessageWithParts["info"],
    parts: [],
  });

  async function timedOutSend() {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    const t = setup({ "POST /session/*/prompt_async": timedOut });
    t.queryClient.setQueryData(messagesQuery(connection, "s1").queryKey, [shown("m1"), shown("m2")]);
    expect(await t.actions.send(input())).toBe(false);
    return t;
  }

  it("keeps the run going, warns, and adds one error turn after 12000 ms", async () => {
    const t = await timedOutSend();
    expect(t.toasts).toEqual([`warning: ${TIMEOUT_WARNING}`]);
    expect(t.state().sessionStatusById.s1).toBe("running");
    expect(t.state().composer.activeRunSessionId).toBe("s1");
    vi.advanceTimersByTime(SUBMIT_TIMEOUT_MS - 1);
    expect(t.state().sessionErrorTurnsById.s1).toBeUndefined();
    vi.advanceTimersByTime(1);
    expect(t.state().sessionErrorTurnsById.s1).toMatchObject([
      { kind: "request-timeout", text: "Request timed out.", afterMessageID: "m2" },
    ]);
    vi.advanceTimersByTime(SUBMIT_TIMEOUT_MS * 2);
    expect(t.state().sessionErrorTurnsById.s1).toHaveLength(1);
  });

  it("progress from the engine before then cancels it; news of the shown message does not", async () => {
    const t = await timedOutSend();
    t.state().confirmSessionSubmitProgress("s1", "m2");
    vi.advanceTimersByTime(SUBMIT_TIMEOUT_MS);
    expect(t.state().sessionErrorTurnsById.s1).toHaveLength(1);

    const u = await timedOutSend();
    vi.advanceTimersByTime(5_000);
    u.state().confirmSessionSubmitProgress("s1");
    vi.advanceTimersByTime(SUBMIT_TIMEOUT_MS);
    expect(u.state().sessionErrorTurnsById.s1).toBeUndefined();
  });
});

describe("resending and regenerating", () => {
  const msg = (id: string, role: "user" | "assistant", parts: Partial<Part>[], created = 1): MessageWithParts => ({
    info: {
      id,
      role,
      sessionID: "s1",
      time: { created },
      agent: "plan",
      model: { providerID: "mock", modelID: "m1" },
    } as MessageWithParts["info"],
    parts: parts.map((p, i) => ({ id: `${id}-p${i}`, sessionID: "s1", messageID: id, ...p }) as Part),
  });
  const u1 = msg("u1", "user", [{ type: "text", text: "first" }], 1);
  const a1 = msg("a1", "assistant", [{ type: "text", text: "answer" }], 2);
  const u2 = msg(
    "u2",
    "user",
    [
      { type: "text", text: "" },
      { type: "text", text: "second" },
      { type: "agent", name: "docs" },
      { type: "file", url: "data:text/plain;base64,eA==", mime: "text/plain", filename: "x.txt" },
      { type: "file", url: "data:x", mime: "" },
      { type: "reasoning", text: "thinking" },
    ],
    3,
  );
  const a2 = msg("a2", "assistant", [{ type: "text", text: "answer 2" }], 4);
  const emptyUser = msg("u3", "user", [{ type: "text", text: "" }], 5);
  const a3 = msg("a3", "assistant", [], 6);

  it("resend sends the message's reusable parts again with its agent and model", async () => {
    const t = setup();
    await t.actions.resend("s1", u2);
    expect(t.writes()).toEqual(["PATCH /session/s1", "POST /session/s1/prompt_async"]);
    expect(t.engine.find("POST", "/session/s1/prompt_async")[0].body).toEqual({
      model: { providerID: "mock", modelID: "m1" },
      agent: "plan",
      system: SYSTEM_TEXT,
      parts: [
        { type: "text", text: "second" },
        { type: "agent", name: "docs" },
        { type: "file", url: "data:text/plain;base64,eA==", mime: "text/plain", filename: "x.txt" },
      ],
    });
    expect(t.toasts).toEqual([`success: ${RESENT}`]);
    expect(t.state().sessionStatusById.s1).toBe("retry");
    expect(t.state().composer.activeRunSessionId).toBe("s1");
  });

  it("regenerate sends the nearest earlier user message again", async () => {
    const t = setup();
    t.queryClient.setQueryData(messagesQuery(connection, "s1").queryKey, [u1, a1, u2, a2]);
    await t.actions.regenerate("s1", a2);
    expect(t.engine.find("POST", "/session/s1/prompt_async")[0].body).toMatchObject({
      parts: [{ text: "second" }, { name: "docs" }, { mime: "text/plain" }],
    });
    expect(t.toasts).toEqual([`success: ${REGENERATED}`]);
  });

  it("regenerate reads the messages from the engine when none are cached", async () => {
    const t = setup({ "GET /session/*/message": () => [u1, a1] });
    await t.actions.regenerate("s1", a1);
    expect(t.engine.find("POST", "/session/s1/prompt_async")[0].body).toMatchObject({ parts: [{ type: "text", text: "first" }] });
  });

  it.each([
    ["resend of a reply", (t: ReturnType<typeof setup>) => t.actions.resend("s1", a1), ERRORS.retryNotUser],
    ["resend without reusable parts", (t: ReturnType<typeof setup>) => t.actions.resend("s1", emptyUser), ERRORS.noReusable],
    ["regenerate of a user message", (t: ReturnType<typeof setup>) => t.actions.regenerate("s1", u1), ERRORS.regenerateNotAssistant],
    [
      "regenerate without an id",
      (t: ReturnType<typeof setup>) => t.actions.regenerate("s1", { ...a1, info: { ...a1.info, id: " " } }),
      ERRORS.missingId,
    ],
    [
      "regenerate of the first message",
      (t: ReturnType<typeof setup>) => t.actions.regenerate("s1", msg("a0", "assistant", [], 0)),
      ERRORS.noPriorUser,
    ],
    ["regenerate after an empty user message", (t: ReturnType<typeof setup>) => t.actions.regenerate("s1", a3), ERRORS.priorNotReusable],
  ])("%s fails with its message", async (_name, run, message) => {
    const t = setup();
    t.queryClient.setQueryData(messagesQuery(connection, "s1").queryKey, [u1, a1, u2, a2, emptyUser, a3]);
    await run(t);
    expect(t.toasts).toEqual([`error: ${message}`]);
    expect(t.state().sessionStatusById.s1).toBe("error");
    expect(t.state().composer.activeRunSessionId).toBeNull();
    expect(t.writes()).toEqual([]);
  });
});

describe("stop, rename, delete and answers", () => {
  it.each([
    ["stop", (t: ReturnType<typeof setup>) => t.actions.stop("s1"), "POST /session/s1/abort", undefined],
    [
      "rename (trimmed)",
      (t: ReturnType<typeof setup>) => t.actions.renameSession("s1", "  New name "),
      "PATCH /session/s1",
      { title: "New name" },
    ],
    [
      "answer permission",
      (t: ReturnType<typeof setup>) => t.actions.answerPermission("per_1", "always"),
      "POST /permission/per_1/reply",
      { reply: "always" },
    ],
    [
      "answer question",
      (t: ReturnType<typeof setup>) => t.actions.answerQuestion("que_1", [["A"], ["B", "C"]]),
      "POST /question/que_1/reply",
      { answers: [["A"], ["B", "C"]] },
    ],
    ["dismiss question", (t: ReturnType<typeof setup>) => t.actions.dismissQuestion("que_1"), "POST /question/que_1/reject", undefined],
  ])("%s: one call while the interruption flag is up", async (_name, run, call, body) => {
    const t = setup();
    t.state().setActiveRunSessionId("s1");
    await run(t);
    expect(t.writes()).toEqual([call]);
    if (body !== undefined) expect(t.engine.seen.find((r) => `${r.method} ${r.path}` === call)?.body).toEqual(body);
    expect(t.busy).toEqual([true, false]);
    expect(t.toasts).toEqual([]);
  });

  it("stop stops following the run", async () => {
    const t = setup();
    t.state().setActiveRunSessionId("s1");
    await t.actions.stop("s1");
    expect(t.state().composer.activeRunSessionId).toBeNull();
  });

  it("failures are shown as error toasts and the flag comes down", async () => {
    const t = setup({ "POST /session/*/abort": () => errorAnswer(500, { data: { message: "cannot abort" } }) });
    await t.actions.stop("s1");
    await t.actions.renameSession("s1", "   ");
    expect(t.toasts).toEqual(["error: cannot abort", "error: A session title cannot be empty."]);
    expect(t.busy).toEqual([true, false, true, false]);
    expect(t.writes()).toEqual(["POST /session/s1/abort"]);
  });

  it("delete forgets the draft, agent and last-session record and leaves the open session", async () => {
    const t = setup({}, { open: "s1" });
    saveDraft(t.kv, "ws1", "s1", { text: "draft", mode: "prompt", collapsedPastes: [] });
    saveDraft(t.kv, "ws1", "s2", { text: "other", mode: "prompt", collapsedPastes: [] });
    t.kv.set(KEYS.sessionAgentMemory, JSON.stringify({ sessions: { "ws1:s1": "plan", "ws1:s2": "build" }, workspaces: { ws1: "plan" } }));
    t.kv.set(KEYS.workspaceLastSession, JSON.stringify({ ws1: "s1", ws2: "s9" }));
    await t.actions.deleteSession("s1");
    expect(t.writes()).toEqual(["DELETE /session/s1"]);
    expect(loadDraft(t.kv, "ws1", "s1")).toBeNull();
    expect(loadDraft(t.kv, "ws1", "s2")?.text).toBe("other");
    expect(readAgentMemory(t.kv).sessions).toEqual({ "ws1:s2": "build" });
    expect(JSON.parse(t.kv.get(KEYS.workspaceLastSession)!)).toEqual({ ws2: "s9" });
    expect(t.opened).toEqual([null]);
  });

  it("deleting another session keeps the open one", async () => {
    const t = setup({}, { open: "s2" });
    t.kv.set(KEYS.workspaceLastSession, JSON.stringify({ ws1: "s2" }));
    await t.actions.deleteSession("s1");
    expect(t.opened).toEqual([]);
    expect(JSON.parse(t.kv.get(KEYS.workspaceLastSession)!)).toEqual({ ws1: "s2" });
  });
});
