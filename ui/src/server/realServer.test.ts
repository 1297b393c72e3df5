// @vitest-environment node
// The client against the real quillion-server program on loopback: every call of the client, in the order a
// person would use them, on a small workspace folder. Routes this build does not have yet (404 not_found) are
// skipped with the route named, so they run as soon as the route exists. Set QUILLION_SERVER_BIN, or build
// ../build/quillion-server.
import fs from "node:fs";
import path from "node:path";
import { afterAll, beforeAll, describe, expect, it, vi, type TestContext } from "vitest";
import type { ServerInfo, WorkspaceInfo } from "../native/types";
import { startLoopbackProgram } from "../testing/loopbackProgram";
import { QuillionServerClient } from "./client";
import { API_401_EVENT } from "../native/events";
import { QuillionServerError } from "./errors";
import { resolveServerScope } from "./scope";
import type { ServerWorkspaceList } from "./types";
import { buildWorkerUrl } from "./workerUrl";

const BIN = path.resolve(process.env.QUILLION_SERVER_BIN ?? path.join(process.cwd(), "..", "build", "quillion-server"));
const HAVE_BIN = fs.existsSync(BIN);
const CLIENT_TOKEN = "client-token-for-the-real-server-test";
const HOST_TOKEN = "host-token-for-the-real-server-test";

function write(root: string, rel: string, text: string) {
  fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
  fs.writeFileSync(path.join(root, rel), text);
}

/** A small workspace: a skill, a command, an agent, an MCP server, its own config file and an artifact. */
function makeWorkspace(root: string) {
  write(root, ".opencode/skills/hello/SKILL.md", "---\nname: hello\ndescription: Says hello\n---\nSay hello.\n");
  write(root, ".opencode/commands/greet.md", "---\ndescription: Greets\n---\nGreet $ARGUMENTS\n");
  write(root, ".opencode/agents/helper.md", "---\ndescription: Helps\n---\nYou help.\n");
  write(root, ".opencode/quillion/artifacts/report.md", "# Report\n");
  write(root, "opencode.json", JSON.stringify({ mcp: { demo: { type: "local", command: ["true"] } } }, null, 2));
  write(root, ".opencode/quillion.json", JSON.stringify({ version: 1, workspace: { name: "proj" }, authorizedRoots: [] }));
}

function startServer() {
  return startLoopbackProgram({ name: "quillion-server", bin: BIN, timeoutMs: 10_000 }, ({ dir }) => {
    const directory = dir("proj");
    makeWorkspace(directory);
    return {
      args: ["--port", "0", "--workspace", directory, "--data-dir", dir("data")],
      env: {
        QUILLION_TOKEN: CLIENT_TOKEN,
        QUILLION_HOST_TOKEN: HOST_TOKEN,
        QUILLION_SCHEDULER_RUNNER_COMMAND: "true",
        QUILLION_SCHEDULER_DATA_DIR: dir("scheduler"),
      },
      directory,
    };
  });
}

interface State {
  id: string;
  jobSlug?: string;
  inboxRoutes?: boolean;
  inboxPath?: string;
  artifactId?: string;
  bundleUrl?: string;
}

type Answer = Record<string, unknown> & { items?: unknown[] };

interface RealCase {
  name: string;
  /** Method and path, named when the route is missing. */
  route: string;
  run: (c: QuillionServerClient, s: State, ctx: TestContext) => Promise<unknown>;
  check?: (answer: Answer, s: State) => void;
  /** Error codes, or statuses, that are a correct answer here (no engine and no messaging bridge run here). */
  accept?: (string | number)[];
}

const expectItems = (a: Answer) => expect(Array.isArray(a.items)).toBe(true);
const itemNames = (a: Answer) => (a.items as { name?: string }[]).map((i) => i.name);
const need = <T>(ctx: TestContext, value: T | undefined, what: string): T => {
  if (value === undefined) return ctx.skip(`needs ${what} from an earlier case`);
  return value;
};
const NO_ENGINE = ["engine_unavailable", "engine_unreachable", 502, 503];
const NO_BRIDGE = ["messaging_unavailable"];

const cases: RealCase[] = [
  {
    name: "workspace configuration",
    route: "GET /workspace/{id}/config",
    run: (c, s) => c.getConfig(s.id),
    check: (a) => expect(a).toMatchObject({ quillion: { workspace: { name: "proj" } } }),
  },
  {
    name: "patch configuration, read back",
    route: "PATCH /workspace/{id}/config",
    run: async (c, s) => {
      await c.patchConfig(s.id, { quillion: { messaging: { enabled: false } } });
      return c.getConfig(s.id);
    },
    check: (a) => expect(a).toMatchObject({ quillion: { messaging: { enabled: false }, workspace: { name: "proj" } } }),
  },
  {
    name: "engine configuration file",
    route: "GET /workspace/{id}/opencode-config",
    run: (c, s) => c.getOpencodeConfig(s.id, "project"),
    check: (a) => expect(typeof a).toBe("object"),
  },
  {
    name: "plugins",
    route: "GET /workspace/{id}/plugins",
    run: (c, s) => c.listPlugins(s.id, { includeGlobal: true }),
    check: expectItems,
  },
  {
    name: "skills",
    route: "GET /workspace/{id}/skills",
    run: (c, s) => c.listSkills(s.id),
    check: (a) => expect(itemNames(a)).toContain("hello"),
  },
  {
    name: "one skill",
    route: "GET /workspace/{id}/skills/{name}",
    run: (c, s) => c.getSkill(s.id, "hello"),
    check: (a) => expect(JSON.stringify(a)).toContain("hello"),
  },
  {
    name: "save skill, then it is listed",
    route: "POST /workspace/{id}/skills",
    run: async (c, s) => {
      await c.saveSkill(s.id, { name: "from-client", description: "Made by the client", content: "Do it.\n" });
      return c.listSkills(s.id);
    },
    check: (a) => expect(itemNames(a)).toContain("from-client"),
  },
  {
    name: "save skill bundle",
    route: "POST /workspace/{id}/skills",
    run: (c, s) =>
      c.saveSkillBundle(s.id, {
        name: "bundled",
        files: [
          { path: "SKILL.md", content: "---\nname: bundled\ndescription: Bundled\n---\nUse notes.\n" },
          { path: "notes/a.md", content: "a\n" },
        ],
        replace: true,
      }),
  },
  {
    name: "delete skill",
    route: "DELETE /workspace/{id}/skills/{name}",
    run: async (c, s) => {
      await c.deleteSkill(s.id, "from-client");
      return c.listSkills(s.id);
    },
    check: (a) => expect(itemNames(a)).not.toContain("from-client"),
  },
  { name: "agents", route: "GET /workspace/{id}/agents", run: (c, s) => c.listAgents(s.id), check: expectItems },
  {
    name: "MCP servers",
    route: "GET /workspace/{id}/mcp",
    run: (c, s) => c.listMcp(s.id),
    check: (a) => {
      expect(Array.isArray(a.global)).toBe(true);
      expect((a.workspace as { name: string }[]).map((m) => m.name)).toContain("demo");
    },
  },
  {
    name: "sign out of an MCP server that is not signed in",
    route: "DELETE /workspace/{id}/mcp/{name}/auth",
    run: (c, s) => c.logoutMcp(s.id, "demo"),
    accept: [404],
  },
  {
    name: "remove MCP server",
    route: "DELETE /workspace/{id}/mcp/{name}",
    run: async (c, s) => {
      await c.removeMcp(s.id, "demo");
      return c.listMcp(s.id);
    },
    check: (a) => expect((a.workspace as { name: string }[]).map((m) => m.name)).not.toContain("demo"),
  },
  {
    name: "commands",
    route: "GET /workspace/{id}/commands",
    run: (c, s) => c.listCommands(s.id, "workspace"),
    check: (a) => expect(itemNames(a)).toContain("greet"),
  },
  { name: "global commands", route: "GET /workspace/{id}/commands", run: (c, s) => c.listCommands(s.id, "global"), check: expectItems },
  { name: "reload engine", route: "POST /workspace/{id}/engine/reload", run: (c, s) => c.reloadEngine(s.id), accept: NO_ENGINE },
  { name: "scheduler status", route: "GET /workspace/{id}/scheduler/status", run: (c, s) => c.schedulerStatus(s.id) },
  {
    name: "create job",
    route: "POST /workspace/{id}/scheduler/jobs",
    run: (c, s) => c.createJob(s.id, { name: "Nightly notes", schedule: "0 3 * * *", prompt: "Write the notes." }),
    check: (a, s) => {
      const job = (a.job ?? a) as Answer;
      const slug = [job.slug, job.id].find((v) => typeof v === "string" && v);
      expect(slug).toBeDefined();
      s.jobSlug = slug as string;
    },
  },
  {
    name: "scheduled jobs",
    route: "GET /workspace/{id}/scheduler/jobs",
    run: (c, s) => c.listJobs(s.id),
    check: (a) => expect(a.items?.length).toBeGreaterThan(0),
  },
  {
    name: "update job",
    route: "PATCH /workspace/{id}/scheduler/jobs/{job}",
    run: (c, s, ctx) => c.updateJob(s.id, need(ctx, s.jobSlug, "a job"), { prompt: "Write shorter notes." }),
  },
  {
    name: "run job now",
    route: "POST /workspace/{id}/scheduler/jobs/{job}/run",
    run: (c, s, ctx) => c.runJob(s.id, need(ctx, s.jobSlug, "a job")),
  },
  {
    name: "job runs (limit 0 asks for 1)",
    route: "GET /workspace/{id}/scheduler/jobs/{job}/runs",
    run: (c, s, ctx) => c.jobRuns(s.id, need(ctx, s.jobSlug, "a job"), { limit: 0 }),
    check: (a) => {
      expect(Array.isArray(a.runs)).toBe(true);
      expect((a.runs as unknown[]).length).toBeLessThanOrEqual(1);
      expect(typeof a.hasMore).toBe("boolean");
    },
  },
  {
    name: "job logs (10000 lines asks for 500)",
    route: "GET /workspace/{id}/scheduler/jobs/{job}/logs",
    run: (c, s, ctx) => c.jobLogs(s.id, need(ctx, s.jobSlug, "a job"), 10_000),
  },
  {
    name: "delete job",
    route: "DELETE /workspace/{id}/scheduler/jobs/{job}",
    run: (c, s, ctx) => c.deleteJob(s.id, need(ctx, s.jobSlug, "a job")),
    accept: ["job_running"],
  },
  {
    name: "template sessions",
    route: "POST /workspace/{id}/blueprint/sessions/materialize",
    run: (c, s) => c.materializeBlueprintSessions(s.id),
    check: (a) => expect(a).toHaveProperty("openSessionId"),
    accept: NO_ENGINE,
  },
  {
    name: "messaging bindings",
    route: "GET /workspace/{id}/zudivodu-rozaza/bindings",
    run: (c, s) => c.listBindings(s.id, { channel: "feishu" }),
    accept: NO_BRIDGE,
  },
  {
    name: "set binding",
    route: "POST /workspace/{id}/zudivodu-rozaza/bindings",
    run: (c, s) => c.setBinding(s.id, { channel: "feishu", peerId: "peer-1" }),
    accept: NO_BRIDGE,
  },
  {
    name: "send test message",
    route: "POST /workspace/{id}/zudivodu-rozaza/send",
    run: (c, s) => c.sendTestMessage(s.id, { channel: "feishu", text: "hello", peerId: "peer-1" }),
    accept: NO_BRIDGE,
  },
  ...(["Feishu", "DingTalk", "Wechat"] as const).map((platform): RealCase => ({
    name: `${platform} identities`,
    route: `GET /workspace/{id}/zudivodu-rozaza/identities/${platform.toLowerCase()}`,
    run: (c, s) => c[`list${platform}Identities`](s.id),
    accept: NO_BRIDGE,
  })),
  {
    name: "save Feishu identity",
    route: "POST /workspace/{id}/zudivodu-rozaza/identities/feishu",
    run: (c, s) => c.saveFeishuIdentity(s.id, { appId: "cli_x", appSecret: "s", enabled: false }),
    accept: NO_BRIDGE,
  },
  {
    name: "save DingTalk identity",
    route: "POST /workspace/{id}/zudivodu-rozaza/identities/dingtalk",
    run: (c, s) => c.saveDingTalkIdentity(s.id, { clientId: "ding", clientSecret: "s", enabled: false }),
    accept: NO_BRIDGE,
  },
  {
    name: "start WeChat sign-in",
    route: "POST /workspace/{id}/zudivodu-rozaza/identities/wechat/login/start",
    run: (c, s) => c.startWechatLogin(s.id, {}),
    accept: NO_BRIDGE,
  },
  {
    name: "delete DingTalk identity",
    route: "DELETE /workspace/{id}/zudivodu-rozaza/identities/dingtalk/{identity}",
    run: (c, s) => c.deleteDingTalkIdentity(s.id, "ding"),
    accept: [...NO_BRIDGE, "identity_not_found"],
  },
  {
    name: "list shared inbox (empty)",
    route: "GET /workspace/{id}/inbox",
    run: (c, s) => c.listInbox(s.id),
    check: (a, s) => {
      expect(a.items).toEqual([]);
      s.inboxRoutes = true;
    },
  },
  {
    name: "upload to shared inbox",
    route: "POST /workspace/{id}/inbox",
    run: (c, s, ctx) => (
      need(ctx, s.inboxRoutes, "the inbox routes"),
      c.uploadToInbox(s.id, new File(["übersicht\n"], "übersicht.txt"), "notes/übersicht.txt")
    ),
    check: (a, s) => {
      expect(a).toMatchObject({ ok: true, bytes: Buffer.byteLength("übersicht\n") });
      s.inboxPath = String(a.path);
    },
  },
  {
    name: "list shared inbox",
    route: "GET /workspace/{id}/inbox",
    run: (c, s) => c.listInbox(s.id),
    check: (a, s) => {
      expectItems(a);
      if (s.inboxPath) expect(JSON.stringify(a.items)).toContain("übersicht");
    },
  },
  {
    name: "download inbox item",
    route: "GET /workspace/{id}/inbox/{item}",
    run: (c, s, ctx) => c.downloadInboxItem(s.id, need(ctx, s.inboxPath, "an uploaded file")),
    check: (a) => {
      expect(new TextDecoder().decode(a.data as Uint8Array)).toBe("übersicht\n");
      expect(a.filename).toBe("übersicht.txt");
    },
  },
  {
    name: "list artifacts",
    route: "GET /workspace/{id}/artifacts",
    run: (c, s) => c.listArtifacts(s.id),
    check: (a, s) => {
      expectItems(a);
      const first = a.items?.[0] as { id?: string } | undefined;
      s.artifactId = first?.id;
    },
  },
  {
    name: "download artifact",
    route: "GET /workspace/{id}/artifacts/{artifact}",
    run: (c, s, ctx) => c.downloadArtifact(s.id, need(ctx, s.artifactId, "a listed artifact")),
    check: (a) => {
      expect(new TextDecoder().decode(a.data as Uint8Array)).toBe("# Report\n");
      expect(a.filename).toBe("report.md");
    },
  },
  {
    name: "export workspace without sensitive data",
    route: "GET /workspace/{id}/export",
    run: (c, s) => c.exportWorkspace(s.id, { sensitive: "exclude" }),
    check: (a) => {
      for (const key of ["skills", "commands", "files"]) expect(Array.isArray(a[key])).toBe(true);
      expect(JSON.stringify(a.skills)).toContain("hello");
    },
  },
  {
    name: "import a skill",
    route: "POST /workspace/{id}/import",
    run: async (c, s) => {
      const skill = { name: "imported", description: "From a bundle", trigger: "", content: "Imported.\n" };
      await c.importWorkspace(s.id, { mode: { skills: "merge" }, skills: [skill] });
      return c.listSkills(s.id);
    },
    check: (a) => expect(itemNames(a)).toContain("imported"),
  },
  {
    name: "publish bundle",
    route: "POST /share/bundles/publish",
    run: (c) =>
      c.publishBundle({
        payload: { schemaVersion: 1, type: "skill", name: "shared", content: "Shared.\n" },
        bundleType: "skill",
        name: "shared",
      }),
    check: (a, s) => {
      expect(typeof a.url).toBe("string");
      s.bundleUrl = String(a.url);
    },
  },
  {
    name: "fetch bundle",
    route: "POST /share/bundles/fetch",
    run: (c, s, ctx) => c.fetchBundle(need(ctx, s.bundleUrl, "a published bundle")),
    check: (a) => expect(a).toMatchObject({ type: "skill", name: "shared" }),
  },
];

describe.runIf(!HAVE_BIN)("QuillionServerClient against the real program", () => {
  it("is skipped", (ctx) => ctx.skip(`no quillion-server at ${BIN}: build it or set QUILLION_SERVER_BIN`));
});

describe.runIf(HAVE_BIN)("QuillionServerClient against the real program", () => {
  let server: Awaited<ReturnType<typeof startServer>>;
  let client: QuillionServerClient;
  const state: State = { id: "" };
  const events: Event[] = [];

  beforeAll(async () => {
    const target = new EventTarget();
    target.addEventListener(API_401_EVENT, (e) => events.push(e));
    vi.stubGlobal("window", target);
    server = await startServer();
    client = new QuillionServerClient({ baseUrl: `${server.baseUrl}/`, token: CLIENT_TOKEN, hostToken: HOST_TOKEN });
  }, 20_000);

  afterAll(async () => {
    vi.unstubAllGlobals();
    await server?.stop();
  });

  it("health needs no token", async () => {
    await expect(new QuillionServerClient({ baseUrl: server.baseUrl }).health()).resolves.toMatchObject({ ok: true });
  });

  it("lists the workspace with the members the interface reads", async () => {
    const list: ServerWorkspaceList = await client.listWorkspaces();
    expect(list.items).toHaveLength(1);
    const [item] = list.items;
    expect(item).toMatchObject({ name: "proj", directory: server.prepared.directory, path: server.prepared.directory });
    expect(item.opencode?.directory).toBe(server.prepared.directory);
    expect(list.activeId).toBe(item.id);
    state.id = item.id;
  });

  it("a bad token fails with the server's error and raises the event once", async () => {
    events.length = 0;
    const bad = new QuillionServerClient({ baseUrl: server.baseUrl, token: "wrong" });
    const error = await bad.listWorkspaces().catch((e: unknown) => e);
    expect(error).toBeInstanceOf(QuillionServerError);
    expect(error).toMatchObject({ status: 401, code: "unauthorized" });
    expect((error as Error).message).not.toBe("");
    expect(events).toHaveLength(1);
  });

  it("the host token alone is accepted", async () => {
    const host = new QuillionServerClient({ baseUrl: server.baseUrl, hostToken: HOST_TOKEN });
    await expect(host.listWorkspaces()).resolves.toHaveProperty("items");
  });

  it("an unknown workspace is an error with its code", async () => {
    await expect(client.getConfig("ws_000000000000")).rejects.toMatchObject({ status: 404, code: "workspace_not_found" });
    await expect(client.listInbox("ws 0/x")).rejects.toMatchObject({ status: 404, code: "workspace_not_found" });
  });

  it("the worker URL serves the same workspace", async () => {
    const worker = new QuillionServerClient({ baseUrl: buildWorkerUrl(server.baseUrl, state.id), token: CLIENT_TOKEN });
    await expect(worker.health()).resolves.toMatchObject({ ok: true });
    const list = await worker.listWorkspaces();
    expect(list.activeId).toBe(state.id);
  });

  it("resolves the server scope of the local workspace by its folder", async () => {
    const workspace: WorkspaceInfo = { id: "ws_app_side", name: "proj", path: `${server.prepared.directory}/`, preset: "starter" };
    const info = { baseUrl: server.baseUrl, clientToken: CLIENT_TOKEN, hostToken: HOST_TOKEN } as ServerInfo;
    await expect(resolveServerScope({ workspace, server: info })).resolves.toEqual({
      baseUrl: server.baseUrl,
      token: CLIENT_TOKEN,
      hostToken: HOST_TOKEN,
      workspaceId: state.id,
      source: "local",
    });
  });

  it("messaging health is lenient", async (ctx) => {
    const answer = await client.messagingHealth(state.id);
    const code = (answer.json as { code?: string } | null)?.code;
    if (answer.status === 404 && code === "not_found")
      ctx.skip("GET /workspace/{id}/zudivodu-rozaza/health answers 404 not_found on this build");
    expect(answer.ok || code === "messaging_unavailable").toBe(true);
  });

  for (const c of cases) {
    it(c.name, async (ctx) => {
      let answer: unknown;
      try {
        answer = await c.run(client, state, ctx);
      } catch (error) {
        if (!(error instanceof QuillionServerError)) throw error;
        if (error.status === 404 && error.code === "not_found") ctx.skip(`${c.route} answers 404 not_found on this build`);
        if (c.accept?.includes(error.code) || c.accept?.includes(error.status)) return;
        throw new Error(`${c.route}: ${error.status} ${error.code}: ${error.message}`, { cause: error });
      }
      c.check?.((answer ?? {}) as Answer, state);
    });
  }
});
