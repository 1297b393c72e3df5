import { QuillionServerError } from "./errors";
import { clampLogLines, clampRunsPage, runsPage, type JobRunsPage } from "./paging";
import {
  failure,
  readJson,
  requestBinary,
  requestJson,
  requestLenient,
  send,
  SERVER_TIMEOUTS,
  type BinaryAnswer,
  type Credentials,
  type LenientAnswer,
  type RequestSpec,
} from "./request";
import type {
  BindingInput,
  DingTalkIdentityInput,
  FeishuIdentityInput,
  InboxUpload,
  Items,
  MaterializedSessions,
  McpServerList,
  PluginList,
  PublishBundleInput,
  ServerHealth,
  ServerWorkspaceList,
  SkillFile,
  TestMessageInput,
  WechatLoginStartInput,
  WechatLoginWaitInput,
  WorkspaceExport,
} from "./types";
import { workerIdFromUrl } from "./workerUrl";

type Json = Record<string, unknown>;

const enc = encodeURIComponent;
/** A value naming a file below a folder: each segment encoded, the separators kept. */
const encPath = (value: string) => value.split("/").map(enc).join("/");

function query(values: Record<string, string | undefined>): string {
  const params = new URLSearchParams();
  for (const [key, value] of Object.entries(values)) if (value !== undefined) params.set(key, value);
  const text = params.toString();
  return text ? `?${text}` : "";
}

/**
 * The members worth sending: trimmed non-empty strings, non-empty lists, booleans, finite numbers,
 * other objects; everything else is left out.
 */
export function presentMembers(values: Record<string, unknown>): Json {
  const out: Json = {};
  for (const [key, value] of Object.entries(values)) {
    if (typeof value === "string") {
      if (value.trim()) out[key] = value.trim();
    } else if (Array.isArray(value)) {
      if (value.length > 0) out[key] = value;
    } else if (typeof value === "boolean") {
      out[key] = value;
    } else if (typeof value === "number") {
      if (Number.isFinite(value)) out[key] = value;
    } else if (value !== null && value !== undefined) {
      out[key] = value;
    }
  }
  return out;
}

const trueOnly = (value: unknown) => (value === true ? true : undefined);

function invalidInput(message: string): QuillionServerError {
  return new QuillionServerError({ status: 0, code: "invalid_request", message });
}

function requestFailed(status: number, message: string): QuillionServerError {
  return new QuillionServerError({ status, code: "request_failed", message });
}

export interface QuillionServerClientOptions {
  baseUrl: string;
  token?: string | null;
  hostToken?: string | null;
}

/** The interface's client of one quillion-server's HTTP API. */
export class QuillionServerClient {
  readonly baseUrl: string;
  private readonly credentials: Credentials;

  constructor(options: QuillionServerClientOptions) {
    this.baseUrl = options.baseUrl.trim().replace(/\/+$/, "");
    this.credentials = { token: options.token ?? null, hostToken: options.hostToken ?? null };
  }

  private json<T>(method: string, path: string, timeoutMs: number, body?: unknown): Promise<T> {
    return requestJson<T>(this.baseUrl, this.credentials, { method, path, timeoutMs, json: body });
  }

  private get<T>(path: string, timeoutMs: number = SERVER_TIMEOUTS.other): Promise<T> {
    return this.json<T>("GET", path, timeoutMs);
  }

  // Server and workspaces

  health(): Promise<ServerHealth> {
    return this.get("/health", SERVER_TIMEOUTS.health);
  }

  listWorkspaces(): Promise<ServerWorkspaceList> {
    return this.get("/workspaces", SERVER_TIMEOUTS.workspaces);
  }

  getConfig(workspaceId: string): Promise<Json> {
    return this.get(`/workspace/${workspaceId}/config`, SERVER_TIMEOUTS.config);
  }

  patchConfig(workspaceId: string, partial: Json): Promise<Json> {
    return this.json("PATCH", `/workspace/${workspaceId}/config`, SERVER_TIMEOUTS.config, partial);
  }

  exportWorkspace(workspaceId: string, options: { sensitive?: string | null } = {}): Promise<WorkspaceExport> {
    const q = query({ sensitive: options.sensitive?.trim() || undefined });
    return this.get(`/workspace/${enc(workspaceId)}/export${q}`, SERVER_TIMEOUTS.export);
  }

  importWorkspace(workspaceId: string, payload: Json): Promise<Json> {
    return this.json("POST", `/workspace/${enc(workspaceId)}/import`, SERVER_TIMEOUTS.import, payload);
  }

  materializeBlueprintSessions(workspaceId: string): Promise<MaterializedSessions> {
    const path = `/workspace/${enc(workspaceId)}/blueprint/sessions/materialize`;
    return this.json("POST", path, SERVER_TIMEOUTS.import);
  }

  // Bundles

  publishBundle(input: PublishBundleInput): Promise<Json> {
    const body = presentMembers({ ...input });
    body.payload = input.payload;
    return this.json("POST", "/share/bundles/publish", this.bundleTimeout(input.timeoutMs), body);
  }

  fetchBundle(bundleUrl: string, options: { timeoutMs?: number } = {}): Promise<unknown> {
    const body = presentMembers({ bundleUrl, timeoutMs: options.timeoutMs });
    return this.json("POST", "/share/bundles/fetch", this.bundleTimeout(options.timeoutMs), body);
  }

  private bundleTimeout(timeoutMs?: number): number {
    return typeof timeoutMs === "number" && Number.isFinite(timeoutMs) && timeoutMs > 0 ? timeoutMs : SERVER_TIMEOUTS.bundle;
  }

  // Engine, configuration files, plugins, skills, agents, MCP servers, commands

  reloadEngine(workspaceId: string): Promise<Json> {
    return this.json("POST", `/workspace/${workspaceId}/engine/reload`, SERVER_TIMEOUTS.other);
  }

  getOpencodeConfig(workspaceId: string, scope: "project" | "global"): Promise<Json> {
    return this.get(`/workspace/${enc(workspaceId)}/opencode-config${query({ scope })}`, SERVER_TIMEOUTS.config);
  }

  listPlugins(workspaceId: string, options: { includeGlobal?: boolean } = {}): Promise<PluginList> {
    return this.get(`/workspace/${workspaceId}/plugins${options.includeGlobal ? "?includeGlobal=true" : ""}`);
  }

  listSkills(workspaceId: string, options: { includeGlobal?: boolean } = {}): Promise<Items> {
    return this.get(`/workspace/${workspaceId}/skills${options.includeGlobal ? "?includeGlobal=true" : ""}`);
  }

  getSkill(workspaceId: string, name: string, options: { includeGlobal?: boolean; scope?: string } = {}): Promise<Json> {
    const q = query({
      includeGlobal: options.includeGlobal ? "true" : undefined,
      scope: options.scope?.trim() || undefined,
    });
    return this.get(`/workspace/${workspaceId}/skills/${enc(name)}${q}`);
  }

  saveSkill(workspaceId: string, skill: Json): Promise<Json> {
    return this.json("POST", `/workspace/${workspaceId}/skills`, SERVER_TIMEOUTS.other, skill);
  }

  saveSkillBundle(workspaceId: string, bundle: { name: string; files: SkillFile[]; replace?: boolean }): Promise<Json> {
    const body = { name: bundle.name, files: bundle.files, replace: bundle.replace === true };
    return this.json("POST", `/workspace/${workspaceId}/skills`, SERVER_TIMEOUTS.other, body);
  }

  deleteSkill(workspaceId: string, name: string, scope: string = "project"): Promise<Json> {
    const path = `/workspace/${workspaceId}/skills/${enc(name)}${query({ scope: scope.trim() || "project" })}`;
    return this.json("DELETE", path, SERVER_TIMEOUTS.other);
  }

  listAgents(workspaceId: string): Promise<Items> {
    return this.get(`/workspace/${workspaceId}/agents`);
  }

  listMcp(workspaceId: string): Promise<McpServerList> {
    return this.get(`/workspace/${workspaceId}/mcp`, SERVER_TIMEOUTS.config);
  }

  removeMcp(workspaceId: string, name: string): Promise<Json> {
    return this.json("DELETE", `/workspace/${workspaceId}/mcp/${enc(name)}`, SERVER_TIMEOUTS.config);
  }

  logoutMcp(workspaceId: string, name: string): Promise<Json> {
    return this.json("DELETE", `/workspace/${workspaceId}/mcp/${enc(name)}/auth`, SERVER_TIMEOUTS.config);
  }

  listCommands(workspaceId: string, scope: "workspace" | "global" = "workspace"): Promise<Items> {
    return this.get(`/workspace/${workspaceId}/commands${query({ scope })}`);
  }

  // Scheduler

  listJobs(workspaceId: string): Promise<Items> {
    return this.get(`/workspace/${workspaceId}/scheduler/jobs`);
  }

  schedulerStatus(workspaceId: string): Promise<Json> {
    return this.get(`/workspace/${workspaceId}/scheduler/status`);
  }

  jobLogs(workspaceId: string, job: string, lines?: number): Promise<Json> {
    return this.get(`/workspace/${workspaceId}/scheduler/jobs/${enc(job)}/logs?lines=${clampLogLines(lines)}`);
  }

  createJob(workspaceId: string, job: Json): Promise<Json> {
    return this.json("POST", `/workspace/${workspaceId}/scheduler/jobs`, SERVER_TIMEOUTS.other, job);
  }

  updateJob(workspaceId: string, job: string, partial: Json): Promise<Json> {
    return this.json("PATCH", `/workspace/${workspaceId}/scheduler/jobs/${enc(job)}`, SERVER_TIMEOUTS.other, partial);
  }

  deleteJob(workspaceId: string, job: string): Promise<Json> {
    return this.json("DELETE", `/workspace/${workspaceId}/scheduler/jobs/${enc(job)}`, SERVER_TIMEOUTS.other);
  }

  runJob(workspaceId: string, job: string): Promise<Json> {
    return this.json("POST", `/workspace/${workspaceId}/scheduler/jobs/${enc(job)}/run`, SERVER_TIMEOUTS.other);
  }

  async jobRuns<Run = Json>(workspaceId: string, job: string, page: { limit?: number; offset?: number } = {}): Promise<JobRunsPage<Run>> {
    const asked = clampRunsPage(page.limit, page.offset);
    const path = `/workspace/${workspaceId}/scheduler/jobs/${enc(job)}/runs`;
    return runsPage<Run>(await this.get(`${path}?limit=${asked.limit}&offset=${asked.offset}`), asked);
  }

  // Messaging bridge

  private messagingPath(workspaceId: string, rest: string): string {
    return `/workspace/${enc(workspaceId)}/zudivodu-rozaza/${rest}`;
  }

  messagingHealth(workspaceId: string): Promise<LenientAnswer<Json>> {
    const spec: RequestSpec = {
      method: "GET",
      path: this.messagingPath(workspaceId, "health"),
      timeoutMs: SERVER_TIMEOUTS.messaging,
    };
    return requestLenient<Json>(this.baseUrl, this.credentials, spec);
  }

  listBindings(workspaceId: string, filter: { channel?: string; identityId?: string } = {}): Promise<Items> {
    const q = query({
      channel: filter.channel?.trim() || undefined,
      identityId: filter.identityId?.trim() || undefined,
    });
    return this.get(this.messagingPath(workspaceId, `bindings${q}`), SERVER_TIMEOUTS.messaging);
  }

  setBinding(workspaceId: string, input: BindingInput): Promise<Json> {
    const body = { channel: input.channel, peerId: input.peerId, ...presentMembers({ ...input }) };
    return this.json("POST", this.messagingPath(workspaceId, "bindings"), SERVER_TIMEOUTS.messaging, body);
  }

  /** Posts to the workspace's send path; a server without it (404) gets the same body on the worker's path. */
  async sendTestMessage(workspaceId: string, input: TestMessageInput): Promise<Json> {
    const body = {
      channel: input.channel,
      text: input.text,
      ...presentMembers({ ...input, autoBind: trueOnly(input.autoBind) }),
    };
    try {
      return await this.json("POST", this.messagingPath(workspaceId, "send"), SERVER_TIMEOUTS.messaging, body);
    } catch (error) {
      if (!(error instanceof QuillionServerError) || error.status !== 404) throw error;
    }
    const fallback =
      workerIdFromUrl(this.baseUrl) === workspaceId ? "/zudivodu-rozaza/send" : `/w/${enc(workspaceId)}/zudivodu-rozaza/send`;
    return this.json("POST", fallback, SERVER_TIMEOUTS.messaging, body);
  }

  private identities(workspaceId: string, platform: string, rest = ""): string {
    return this.messagingPath(workspaceId, `identities/${platform}${rest}`);
  }

  listFeishuIdentities(workspaceId: string): Promise<Items> {
    return this.get(this.identities(workspaceId, "feishu"), SERVER_TIMEOUTS.messaging);
  }

  saveFeishuIdentity(workspaceId: string, input: FeishuIdentityInput): Promise<Json> {
    const body = presentMembers({ ...input });
    return this.json("POST", this.identities(workspaceId, "feishu"), SERVER_TIMEOUTS.messaging, body);
  }

  deleteFeishuIdentity(workspaceId: string, identity: string): Promise<Json> {
    const path = this.identities(workspaceId, "feishu", `/${enc(identity)}`);
    return this.json("DELETE", path, SERVER_TIMEOUTS.messaging);
  }

  listDingTalkIdentities(workspaceId: string): Promise<Items> {
    return this.get(this.identities(workspaceId, "dingtalk"), SERVER_TIMEOUTS.messaging);
  }

  saveDingTalkIdentity(workspaceId: string, input: DingTalkIdentityInput): Promise<Json> {
    const body = { clientId: input.clientId, clientSecret: input.clientSecret, ...presentMembers({ ...input }) };
    return this.json("POST", this.identities(workspaceId, "dingtalk"), SERVER_TIMEOUTS.messaging, body);
  }

  deleteDingTalkIdentity(workspaceId: string, identity: string): Promise<Json> {
    const path = this.identities(workspaceId, "dingtalk", `/${enc(identity)}`);
    return this.json("DELETE", path, SERVER_TIMEOUTS.messaging);
  }

  listWechatIdentities(workspaceId: string): Promise<Items> {
    return this.get(this.identities(workspaceId, "wechat"), SERVER_TIMEOUTS.messaging);
  }

  startWechatLogin(workspaceId: string, input: WechatLoginStartInput = {}): Promise<Json> {
    const body = presentMembers({ id: input.id, force: trueOnly(input.force) });
    return this.json("POST", this.identities(workspaceId, "wechat", "/login/start"), SERVER_TIMEOUTS.messaging, body);
  }

  /** The server holds the request while the person scans; the client waits a little longer than it. */
  waitWechatLogin(workspaceId: string, input: WechatLoginWaitInput): Promise<Json> {
    const body: Json = {
      sessionKey: input.sessionKey,
      ...presentMembers({ id: input.id, timeoutMs: input.timeoutMs }),
    };
    const serverWait = typeof body.timeoutMs === "number" ? body.timeoutMs : 15_000;
    const timeoutMs = Math.max(SERVER_TIMEOUTS.messaging, serverWait + 5_000);
    return this.json("POST", this.identities(workspaceId, "wechat", "/login/wait"), timeoutMs, body);
  }

  deleteWechatIdentity(workspaceId: string, identity: string): Promise<Json> {
    const path = this.identities(workspaceId, "wechat", `/${enc(identity)}`);
    return this.json("DELETE", path, SERVER_TIMEOUTS.messaging);
  }

  // Shared inbox and artifacts

  /** Sends one file as a form; the server's answer may leave out what the client already knows. */
  async uploadToInbox(workspaceId: string, file: File | null | undefined, path?: string | null): Promise<InboxUpload> {
    if (!workspaceId?.trim()) throw invalidInput("workspaceId is required");
    if (!file) throw invalidInput("file is required");
    const target = path?.trim() || "";
    const form = new FormData();
    form.append("file", file, file.name);
    if (target) form.append("path", target);
    const response = await send(this.baseUrl, this.credentials, {
      method: "POST",
      path: `/workspace/${enc(workspaceId)}/inbox`,
      timeoutMs: SERVER_TIMEOUTS.binary,
      form,
    });
    const { text, json } = await readJson(response);
    const record = (typeof json === "object" && json !== null ? json : {}) as Json;
    if (!response.ok) {
      const built = failure(response, json);
      const message = typeof record.message === "string" && record.message.trim() ? record.message : text.trim();
      throw requestFailed(built.status, message || "Shared folder upload failed");
    }
    if (typeof record.path === "string" && record.path) {
      return {
        ok: typeof record.ok === "boolean" ? record.ok : true,
        path: record.path,
        bytes: typeof record.bytes === "number" ? record.bytes : file.size,
      };
    }
    return { ok: true, path: target || file.name, bytes: file.size };
  }

  listInbox(workspaceId: string): Promise<Items> {
    return this.get(`/workspace/${enc(workspaceId)}/inbox`);
  }

  downloadInboxItem(workspaceId: string, item: string): Promise<BinaryAnswer> {
    const path = `/workspace/${enc(workspaceId)}/inbox/${encPath(item)}`;
    return requestBinary(this.baseUrl, this.credentials, { method: "GET", path, timeoutMs: SERVER_TIMEOUTS.binary });
  }

  listArtifacts(workspaceId: string): Promise<Items> {
    return this.get(`/workspace/${enc(workspaceId)}/artifacts`);
  }

  downloadArtifact(workspaceId: string, artifact: string): Promise<BinaryAnswer> {
    const path = `/workspace/${enc(workspaceId)}/artifacts/${encPath(artifact)}`;
    return requestBinary(this.baseUrl, this.credentials, { method: "GET", path, timeoutMs: SERVER_TIMEOUTS.binary });
  }
}
