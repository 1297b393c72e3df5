import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { LanternaBridge, NativeRequest } from "../bridge/types";
import { QuillionServerClient } from "./client";
import { API_401_EVENT } from "../native/events";
import { QuillionServerError } from "./errors";

interface Sent {
  url: string;
  method: string;
  headers: Headers;
  body: unknown;
}

const json = (status: number, body: unknown, init: ResponseInit = {}) =>
  new Response(body === undefined ? "" : JSON.stringify(body), { status, ...init });

/** Replaces the page's fetch: records each request and answers from the list in turn (the last one repeats). */
function stubFetch(...answers: (Response | (() => Response))[]) {
  const sent: Sent[] = [];
  const fetchFn = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    const body = init?.body;
    sent.push({
      url: input instanceof Request ? input.url : input instanceof URL ? input.href : input,
      method: init?.method ?? "GET",
      headers: new Headers(init?.headers),
      body: typeof body === "string" ? JSON.parse(body) : body,
    });
    const answer = answers[Math.min(sent.length - 1, answers.length - 1)] ?? json(200, {});
    return typeof answer === "function" ? answer() : answer.clone();
  });
  vi.stubGlobal("fetch", fetchFn);
  return sent;
}

const BASE = "http://127.0.0.1:8787";
const ID = "ws a/b"; // needs encoding: shows which paths keep the id raw
const client = () => new QuillionServerClient({ baseUrl: `${BASE}//`, token: "tok", hostToken: "host" });
const file = (name = "notes.txt", text = "hello") => new File([text], name, { type: "text/plain" });

afterEach(() => {
  vi.unstubAllGlobals();
  delete window.__LANTERNA_BRIDGE__;
});

describe("paths, methods and encoding of every call", () => {
  const E = encodeURIComponent(ID);
  const cases: [string, (c: QuillionServerClient) => Promise<unknown>, string, string][] = [
    ["health", (c) => c.health(), "GET", "/health"],
    ["list workspaces", (c) => c.listWorkspaces(), "GET", "/workspaces"],
    ["config (raw id)", (c) => c.getConfig(ID), "GET", `/workspace/${ID}/config`],
    ["patch config (raw id)", (c) => c.patchConfig(ID, {}), "PATCH", `/workspace/${ID}/config`],
    ["export", (c) => c.exportWorkspace(ID), "GET", `/workspace/${E}/export`],
    ["export with a mode", (c) => c.exportWorkspace(ID, { sensitive: "exclude" }), "GET", `/workspace/${E}/export?sensitive=exclude`],
    ["import", (c) => c.importWorkspace(ID, {}), "POST", `/workspace/${E}/import`],
    ["materialize", (c) => c.materializeBlueprintSessions(ID), "POST", `/workspace/${E}/blueprint/sessions/materialize`],
    ["publish bundle", (c) => c.publishBundle({ payload: {}, bundleType: "skill", name: "n" }), "POST", "/share/bundles/publish"],
    ["fetch bundle", (c) => c.fetchBundle("https://x/b/1"), "POST", "/share/bundles/fetch"],
    ["reload engine (raw id)", (c) => c.reloadEngine(ID), "POST", `/workspace/${ID}/engine/reload`],
    ["engine config file", (c) => c.getOpencodeConfig(ID, "global"), "GET", `/workspace/${E}/opencode-config?scope=global`],
    ["plugins", (c) => c.listPlugins(ID), "GET", `/workspace/${ID}/plugins`],
    ["plugins with global", (c) => c.listPlugins(ID, { includeGlobal: true }), "GET", `/workspace/${ID}/plugins?includeGlobal=true`],
    ["skills", (c) => c.listSkills(ID), "GET", `/workspace/${ID}/skills`],
    ["skills with global", (c) => c.listSkills(ID, { includeGlobal: true }), "GET", `/workspace/${ID}/skills?includeGlobal=true`],
    ["one skill", (c) => c.getSkill(ID, "a b/c"), "GET", `/workspace/${ID}/skills/a%20b%2Fc`],
    [
      "one skill with options",
      (c) => c.getSkill(ID, "s", { includeGlobal: true, scope: "global" }),
      "GET",
      `/workspace/${ID}/skills/s?includeGlobal=true&scope=global`,
    ],
    ["save skill", (c) => c.saveSkill(ID, { name: "s" }), "POST", `/workspace/${ID}/skills`],
    ["save skill bundle", (c) => c.saveSkillBundle(ID, { name: "s", files: [] }), "POST", `/workspace/${ID}/skills`],
    ["delete skill (default scope)", (c) => c.deleteSkill(ID, "s"), "DELETE", `/workspace/${ID}/skills/s?scope=project`],
    ["delete global skill", (c) => c.deleteSkill(ID, "s", "global"), "DELETE", `/workspace/${ID}/skills/s?scope=global`],
    ["agents", (c) => c.listAgents(ID), "GET", `/workspace/${ID}/agents`],
    ["MCP servers", (c) => c.listMcp(ID), "GET", `/workspace/${ID}/mcp`],
    ["remove MCP server", (c) => c.removeMcp(ID, "my mcp"), "DELETE", `/workspace/${ID}/mcp/my%20mcp`],
    ["sign out of MCP", (c) => c.logoutMcp(ID, "m"), "DELETE", `/workspace/${ID}/mcp/m/auth`],
    ["commands", (c) => c.listCommands(ID), "GET", `/workspace/${ID}/commands?scope=workspace`],
    ["global commands", (c) => c.listCommands(ID, "global"), "GET", `/workspace/${ID}/commands?scope=global`],
    ["jobs", (c) => c.listJobs(ID), "GET", `/workspace/${ID}/scheduler/jobs`],
    ["scheduler status", (c) => c.schedulerStatus(ID), "GET", `/workspace/${ID}/scheduler/status`],
    ["job logs", (c) => c.jobLogs(ID, "j/1"), "GET", `/workspace/${ID}/scheduler/jobs/j%2F1/logs?lines=200`],
    ["create job", (c) => c.createJob(ID, {}), "POST", `/workspace/${ID}/scheduler/jobs`],
    ["update job", (c) => c.updateJob(ID, "j", {}), "PATCH", `/workspace/${ID}/scheduler/jobs/j`],
    ["delete job", (c) => c.deleteJob(ID, "j"), "DELETE", `/workspace/${ID}/scheduler/jobs/j`],
    ["run job", (c) => c.runJob(ID, "j"), "POST", `/workspace/${ID}/scheduler/jobs/j/run`],
    ["job runs", (c) => c.jobRuns(ID, "j"), "GET", `/workspace/${ID}/scheduler/jobs/j/runs?limit=50&offset=0`],
    ["messaging health", (c) => c.messagingHealth(ID), "GET", `/workspace/${E}/zudivodu-rozaza/health`],
    ["bindings", (c) => c.listBindings(ID), "GET", `/workspace/${E}/zudivodu-rozaza/bindings`],
    [
      "bindings filtered",
      (c) => c.listBindings(ID, { channel: "feishu", identityId: "i 1" }),
      "GET",
      `/workspace/${E}/zudivodu-rozaza/bindings?channel=feishu&identityId=i+1`,
    ],
    ["set binding", (c) => c.setBinding(ID, { channel: "c", peerId: "p" }), "POST", `/workspace/${E}/zudivodu-rozaza/bindings`],
    ["send test message", (c) => c.sendTestMessage(ID, { channel: "c", text: "t" }), "POST", `/workspace/${E}/zudivodu-rozaza/send`],
    ["Feishu identities", (c) => c.listFeishuIdentities(ID), "GET", `/workspace/${E}/zudivodu-rozaza/identities/feishu`],
    ["save Feishu identity", (c) => c.saveFeishuIdentity(ID, {}), "POST", `/workspace/${E}/zudivodu-rozaza/identities/feishu`],
    [
      "delete Feishu identity",
      (c) => c.deleteFeishuIdentity(ID, "a/b"),
      "DELETE",
      `/workspace/${E}/zudivodu-rozaza/identities/feishu/a%2Fb`,
    ],
    ["DingTalk identities", (c) => c.listDingTalkIdentities(ID), "GET", `/workspace/${E}/zudivodu-rozaza/identities/dingtalk`],
    [
      "save DingTalk identity",
      (c) => c.saveDingTalkIdentity(ID, { clientId: "c", clientSecret: "s" }),
      "POST",
      `/workspace/${E}/zudivodu-rozaza/identities/dingtalk`,
    ],
    [
      "delete DingTalk identity",
      (c) => c.deleteDingTalkIdentity(ID, "d"),
      "DELETE",
      `/workspace/${E}/zudivodu-rozaza/identities/dingtalk/d`,
    ],
    ["WeChat identities", (c) => c.listWechatIdentities(ID), "GET", `/workspace/${E}/zudivodu-rozaza/identities/wechat`],
    ["start WeChat sign-in", (c) => c.startWechatLogin(ID), "POST", `/workspace/${E}/zudivodu-rozaza/identities/wechat/login/start`],
    [
      "wait for WeChat sign-in",
      (c) => c.waitWechatLogin(ID, { sessionKey: "k" }),
      "POST",
      `/workspace/${E}/zudivodu-rozaza/identities/wechat/login/wait`,
    ],
    ["delete WeChat identity", (c) => c.deleteWechatIdentity(ID, "w"), "DELETE", `/workspace/${E}/zudivodu-rozaza/identities/wechat/w`],
    ["upload to inbox", (c) => c.uploadToInbox(ID, file()), "POST", `/workspace/${E}/inbox`],
    ["list inbox", (c) => c.listInbox(ID), "GET", `/workspace/${E}/inbox`],
    ["download inbox item", (c) => c.downloadInboxItem(ID, "sub dir/ü.txt"), "GET", `/workspace/${E}/inbox/sub%20dir/%C3%BC.txt`],
    ["list artifacts", (c) => c.listArtifacts(ID), "GET", `/workspace/${E}/artifacts`],
    ["download artifact", (c) => c.downloadArtifact(ID, "out/r#1.md"), "GET", `/workspace/${E}/artifacts/out/r%231.md`],
  ];

  it.each(cases)("%s", async (_name, call, method, path) => {
    const sent = stubFetch(json(200, { items: [] }));
    await call(client());
    expect(sent).toHaveLength(1);
    expect(sent[0].method).toBe(method);
    expect(sent[0].url).toBe(`${BASE}${path}`);
  });
});

describe("headers", () => {
  it.each([
    ["JSON call", "application/json", (c: QuillionServerClient) => c.listSkills("w")],
    ["binary download", null, (c: QuillionServerClient) => c.downloadArtifact("w", "a")],
    ["multipart upload", null, (c: QuillionServerClient) => c.uploadToInbox("w", file())],
  ])("%s: content type %s plus both authorization headers", async (_n, contentType, call) => {
    const sent = stubFetch(json(200, { path: "p" }));
    await call(client());
    expect(sent[0].headers.get("content-type")).toBe(contentType);
    expect(sent[0].headers.get("authorization")).toBe("Bearer tok");
    expect(sent[0].headers.get("x-quillion-host-token")).toBe("host");
  });

  it("no tokens: no authorization headers", async () => {
    const sent = stubFetch(json(200, { ok: true }));
    await new QuillionServerClient({ baseUrl: BASE }).health();
    expect(sent[0].headers.has("authorization")).toBe(false);
    expect(sent[0].headers.has("x-quillion-host-token")).toBe(false);
  });
});

describe("bodies carry optional members only when present", () => {
  const cases: [string, (c: QuillionServerClient) => Promise<unknown>, unknown][] = [
    [
      "test message: blanks, false autoBind left out; strings trimmed",
      (c) => c.sendTestMessage("w", { channel: "feishu", text: "hi", identityId: "  ", peerId: " p ", autoBind: false }),
      { channel: "feishu", text: "hi", peerId: "p" },
    ],
    [
      "test message: autoBind only when true",
      (c) => c.sendTestMessage("w", { channel: "c", text: "t", directory: "/d", autoBind: true }),
      { channel: "c", text: "t", directory: "/d", autoBind: true },
    ],
    ["binding", (c) => c.setBinding("w", { channel: "c", peerId: "p", identityId: null, directory: "" }), { channel: "c", peerId: "p" }],
    [
      "Feishu identity: false booleans kept, empty lists dropped",
      (c) => c.saveFeishuIdentity("w", { appId: "a", enabled: false, requireMention: false, allowFrom: [], groupAllowFrom: ["g"] }),
      { appId: "a", enabled: false, requireMention: false, groupAllowFrom: ["g"] },
    ],
    [
      "DingTalk identity: numbers kept",
      (c) => c.saveDingTalkIdentity("w", { clientId: "c", clientSecret: "s", cardDegradeMs: 0, robotCode: " " }),
      { clientId: "c", clientSecret: "s", cardDegradeMs: 0 },
    ],
    ["WeChat start: force only when true", (c) => c.startWechatLogin("w", { force: false }), {}],
    ["WeChat start forced", (c) => c.startWechatLogin("w", { id: "x", force: true }), { id: "x", force: true }],
    ["WeChat wait", (c) => c.waitWechatLogin("w", { sessionKey: "k", timeoutMs: 30_000 }), { sessionKey: "k", timeoutMs: 30_000 }],
    [
      "skill bundle: replace is always a boolean",
      (c) => c.saveSkillBundle("w", { name: "s", files: [{ path: "SKILL.md", content: "x" }] }),
      { name: "s", files: [{ path: "SKILL.md", content: "x" }], replace: false },
    ],
    [
      "publish bundle",
      (c) => c.publishBundle({ payload: { a: [] }, bundleType: "skill", name: "n", timeoutMs: 5000 }),
      { payload: { a: [] }, bundleType: "skill", name: "n", timeoutMs: 5000 },
    ],
    ["fetch bundle without a time-out", (c) => c.fetchBundle("https://x/b/1"), { bundleUrl: "https://x/b/1" }],
  ];

  it.each(cases)("%s", async (_n, call, body) => {
    const sent = stubFetch(json(200, {}));
    await call(client());
    expect(sent[0].body).toEqual(body);
  });
});

describe("job logs and runs queries", () => {
  it.each([
    [10_000, 500],
    [0, 1],
    [-5, 1],
    [2.7, 2],
    [undefined, 200],
    [Number.NaN, 200],
  ])("logs asked with %s lines request %s", async (lines, expected) => {
    const sent = stubFetch(json(200, {}));
    await client().jobLogs("w", "j", lines);
    expect(new URL(sent[0].url).searchParams.get("lines")).toBe(String(expected));
  });

  it.each([
    [{ limit: 0 }, "limit=1&offset=0"],
    [{ limit: 1000, offset: -3 }, "limit=100&offset=0"],
    [{ limit: 2.5, offset: 4.9 }, "limit=2&offset=4"],
    [{}, "limit=50&offset=0"],
  ])("runs asked with %j request %s", async (page, expected) => {
    const sent = stubFetch(json(200, { runs: [] }));
    await client().jobRuns("w", "j", page);
    expect(sent[0].url.split("?")[1]).toBe(expected);
  });
});

describe("answers and errors", () => {
  it("an empty success body is null", async () => {
    stubFetch(new Response("", { status: 200 }));
    await expect(client().reloadEngine("w")).resolves.toBeNull();
  });

  it("a success body that is not JSON is an error in the client's words", async () => {
    stubFetch(new Response("<html>", { status: 200 }));
    await expect(client().listSkills("w")).rejects.toMatchObject({ code: "invalid_response", status: 200 });
  });

  it.each([
    [
      "server error body",
      json(409, { code: "workspace_export_requires_decision", message: "Decide first", details: { warnings: [{ id: "k" }] } }),
      { status: 409, code: "workspace_export_requires_decision", message: "Decide first", details: { warnings: [{ id: "k" }] } },
    ],
    [
      "no body: status text",
      new Response("", { status: 502, statusText: "Bad Gateway" }),
      { status: 502, code: "request_failed", message: "Bad Gateway", details: null },
    ],
    [
      "text body",
      new Response("oops", { status: 500, statusText: "Internal" }),
      { status: 500, code: "request_failed", message: "Internal" },
    ],
    ["no status text", json(503, { code: "busy" }, { statusText: "" }), { code: "busy", message: "Request failed with status 503" }],
  ])("%s", async (_n, answer, expected) => {
    stubFetch(answer);
    const error = await client()
      .exportWorkspace("w")
      .catch((e: unknown) => e);
    expect(error).toBeInstanceOf(QuillionServerError);
    expect(error).toMatchObject(expected);
  });

  it("lenient call returns status and body instead of failing", async () => {
    stubFetch(json(503, { code: "messaging_unavailable" }));
    await expect(client().messagingHealth("w")).resolves.toEqual({
      ok: false,
      status: 503,
      json: { code: "messaging_unavailable" },
    });
    stubFetch(new Response("not json", { status: 200 }));
    await expect(client().messagingHealth("w")).resolves.toEqual({ ok: true, status: 200, json: null });
  });
});

describe("401 raises the window event once per call", () => {
  let events: Event[];
  const listener = (e: Event) => events.push(e);
  beforeEach(() => {
    events = [];
    window.addEventListener(API_401_EVENT, listener);
  });
  afterEach(() => window.removeEventListener(API_401_EVENT, listener));

  it.each([
    ["JSON call", (c: QuillionServerClient) => c.listWorkspaces()],
    ["binary download", (c: QuillionServerClient) => c.downloadInboxItem("w", "a")],
    ["upload", (c: QuillionServerClient) => c.uploadToInbox("w", file())],
    ["test message (no fallback on 401)", (c: QuillionServerClient) => c.sendTestMessage("w", { channel: "c", text: "t" })],
  ])("%s", async (_n, call) => {
    const sent = stubFetch(json(401, { code: "unauthorized", message: "Token rejected" }));
    await expect(call(client())).rejects.toMatchObject({ status: 401, message: "Token rejected" });
    expect(events).toHaveLength(1);
    expect(sent).toHaveLength(1);
  });

  it("lenient call still raises it", async () => {
    stubFetch(json(401, { code: "unauthorized", message: "no" }));
    await client().messagingHealth("w");
    expect(events).toHaveLength(1);
  });

  it("other failures do not", async () => {
    stubFetch(json(403, { code: "forbidden", message: "no" }));
    await expect(client().listSkills("w")).rejects.toThrow("no");
    expect(events).toHaveLength(0);
  });
});

describe("time-outs per operation family", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const hang = () =>
    vi.stubGlobal(
      "fetch",
      vi.fn(
        (_i: RequestInfo | URL, init?: RequestInit) =>
          new Promise<Response>((_, reject) =>
            init?.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError"))),
          ),
      ),
    );

  it.each([
    ["health", 3_000, (c: QuillionServerClient) => c.health()],
    ["workspace list", 8_000, (c: QuillionServerClient) => c.listWorkspaces()],
    ["configuration", 10_000, (c: QuillionServerClient) => c.getConfig("w")],
    ["messaging", 10_000, (c: QuillionServerClient) => c.listBindings("w")],
    ["export", 30_000, (c: QuillionServerClient) => c.exportWorkspace("w")],
    ["import", 30_000, (c: QuillionServerClient) => c.importWorkspace("w", {})],
    ["template sessions", 30_000, (c: QuillionServerClient) => c.materializeBlueprintSessions("w")],
    ["bundle publish", 20_000, (c: QuillionServerClient) => c.publishBundle({ payload: {}, bundleType: "skill", name: "n" })],
    ["bundle fetch with the caller's time-out", 45_000, (c: QuillionServerClient) => c.fetchBundle("https://x", { timeoutMs: 45_000 })],
    ["upload", 60_000, (c: QuillionServerClient) => c.uploadToInbox("w", file())],
    ["download", 60_000, (c: QuillionServerClient) => c.downloadArtifact("w", "a")],
    ["WeChat wait, default", 20_000, (c: QuillionServerClient) => c.waitWechatLogin("w", { sessionKey: "k" })],
    ["WeChat wait, long", 65_000, (c: QuillionServerClient) => c.waitWechatLogin("w", { sessionKey: "k", timeoutMs: 60_000 })],
    ["WeChat wait, short", 10_000, (c: QuillionServerClient) => c.waitWechatLogin("w", { sessionKey: "k", timeoutMs: 1_000 })],
    ["anything else", 10_000, (c: QuillionServerClient) => c.listJobs("w")],
  ])("%s: %i ms", async (_n, ms, call) => {
    hang();
    let settled = false;
    const p = call(client()).finally(() => (settled = true));
    const check = expect(p).rejects.toThrow("Request timed out.");
    await vi.advanceTimersByTimeAsync(ms - 1);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await check;
  });
});

describe("test message fallback on 404", () => {
  it.each([
    ["host URL: the worker path", BASE, `${BASE}/w/ws%201/zudivodu-rozaza/send`],
    ["worker URL of this workspace: its own path", `${BASE}/w/ws%201`, `${BASE}/w/ws%201/zudivodu-rozaza/send`],
    ["worker URL of another workspace: the worker path", `${BASE}/w/other`, `${BASE}/w/other/w/ws%201/zudivodu-rozaza/send`],
  ])("%s", async (_n, baseUrl, fallback) => {
    const sent = stubFetch(json(404, { code: "not_found", message: "no" }), json(200, { ok: true }));
    const c = new QuillionServerClient({ baseUrl, token: "t" });
    await expect(c.sendTestMessage("ws 1", { channel: "c", text: "t" })).resolves.toEqual({ ok: true });
    expect(sent.map((s) => s.url)).toEqual([`${baseUrl}/workspace/ws%201/zudivodu-rozaza/send`, fallback]);
    expect(sent[1].body).toEqual(sent[0].body);
  });

  it("is tried once: a second 404 fails", async () => {
    const sent = stubFetch(json(404, { code: "not_found", message: "gone" }));
    await expect(client().sendTestMessage("w", { channel: "c", text: "t" })).rejects.toMatchObject({ status: 404 });
    expect(sent).toHaveLength(2);
  });

  it("other failures are not retried", async () => {
    const sent = stubFetch(json(503, { code: "messaging_unavailable", message: "down" }));
    await expect(client().sendTestMessage("w", { channel: "c", text: "t" })).rejects.toThrow("down");
    expect(sent).toHaveLength(1);
  });
});

describe("shared inbox upload", () => {
  it.each([
    ["", file(), "workspaceId is required"],
    ["w", null, "file is required"],
  ])("missing input (%j): %s", async (id, f, message) => {
    const sent = stubFetch(json(200, {}));
    await expect(client().uploadToInbox(id, f)).rejects.toThrow(message);
    expect(sent).toHaveLength(0);
  });

  it("sends the file and the target path as a form", async () => {
    const sent = stubFetch(json(200, { ok: true, path: "in/a.txt", bytes: 5 }));
    await expect(client().uploadToInbox("w", file("a.txt"), " in/a.txt ")).resolves.toEqual({ ok: true, path: "in/a.txt", bytes: 5 });
    const form = sent[0].body as FormData;
    expect((form.get("file") as File).name).toBe("a.txt");
    expect(form.get("path")).toBe("in/a.txt");
  });

  it.each([
    ["full answer", { ok: false, path: "x.txt", bytes: 9 }, undefined, { ok: false, path: "x.txt", bytes: 9 }],
    ["path only", { path: "x.txt" }, undefined, { ok: true, path: "x.txt", bytes: 5 }],
    ["no path, given target", { ok: true }, "t/y.txt", { ok: true, path: "t/y.txt", bytes: 5 }],
    ["empty answer", undefined, undefined, { ok: true, path: "notes.txt", bytes: 5 }],
  ])("success, %s", async (_n, answer, target, expected) => {
    stubFetch(json(200, answer));
    await expect(client().uploadToInbox("w", file(), target)).resolves.toEqual(expected);
  });

  it.each([
    ["body message", json(413, { code: "payload_too_large", message: "Too big" }), "Too big"],
    ["body text", new Response("proxy said no", { status: 502 }), "proxy said no"],
    ["nothing", new Response("", { status: 500 }), "Shared folder upload failed"],
  ])("failure with %s", async (_n, answer, message) => {
    stubFetch(answer);
    const error = await client()
      .uploadToInbox("w", file())
      .catch((e: unknown) => e);
    expect(error).toMatchObject({ code: "request_failed", message });
  });
});

describe("binary downloads", () => {
  it("bytes, content type and file name", async () => {
    const bytes = new Uint8Array([0, 1, 2, 255]);
    stubFetch(
      new Response(bytes, {
        headers: {
          "content-type": "application/octet-stream",
          "content-disposition": `attachment; filename="r.bin"; filename*=UTF-8''r%C3%A9sum%C3%A9.bin`,
        },
      }),
    );
    const answer = await client().downloadArtifact("w", "r.bin");
    expect(Array.from(answer.data)).toEqual([0, 1, 2, 255]);
    expect(answer.contentType).toBe("application/octet-stream");
    expect(answer.filename).toBe("résumé.bin");
  });

  it("a failure is the server's error", async () => {
    stubFetch(json(404, { code: "not_found", message: "No such file" }));
    await expect(client().downloadInboxItem("w", "x")).rejects.toMatchObject({ code: "not_found", message: "No such file" });
  });
});

describe("desktop mode", () => {
  it("goes through the shell's HTTP service, not the page's fetch", async () => {
    const own = vi.fn();
    vi.stubGlobal("fetch", own);
    const seen: NativeRequest[] = [];
    const bridge: LanternaBridge = {
      invoke: vi.fn(),
      shell: vi.fn(),
      listen: vi.fn(),
      fetch: vi.fn(async (req: NativeRequest) => (seen.push(req), json(200, { ok: true }))),
    };
    window.__LANTERNA_BRIDGE__ = bridge;
    await expect(client().patchConfig("w", { quillion: { a: 1 } })).resolves.toEqual({ ok: true });
    expect(own).not.toHaveBeenCalled();
    expect(seen[0].method).toBe("PATCH");
    expect(new Headers(seen[0].headers).get("authorization")).toBe("Bearer tok");
    expect(JSON.parse(new TextDecoder().decode(seen[0].body!))).toEqual({ quillion: { a: 1 } });
  });
});
