// Every native command wrapper, sent through the real native command table (`lanterna invoke -`).
// The fake bridge hands each wrapper's exact command name and arguments to one native process and
// gives the native answer back to the wrapper, so a renamed command, a missing or mistyped argument
// and an answer without the members the page reads all fail here. Set LANTERNA_BIN to run it.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import * as commands from "./commands";
import type {
  BuildInfo,
  EngineDoctor,
  EngineInfo,
  ExecResult,
  SandboxDoctor,
  ServerInfo,
  UpdaterEnvironment,
  WorkspaceInfo,
  WorkspaceList,
  WorkspaceQuillionConfig,
} from "./types";

const BIN = process.env.LANTERNA_BIN;

type Answer = { ok: unknown } | { error: string } | { exited: number | null };

/** One native process; requests are answered in order, event lines are set aside. */
class NativeSession {
  readonly events: { event: string; payload: unknown }[] = [];
  stderr = "";
  private readonly child: ChildProcessWithoutNullStreams;
  private readonly waiting: ((answer: Answer) => void)[] = [];
  private exitCode: number | null | undefined;

  constructor(bin: string, env: NodeJS.ProcessEnv) {
    this.child = spawn(bin, ["invoke", "-"], { env, stdio: ["pipe", "pipe", "pipe"] });
    this.child.stderr.on("data", (chunk: Buffer) => (this.stderr += chunk.toString("utf8")));
    readline.createInterface({ input: this.child.stdout }).on("line", (line) => this.onLine(line));
    this.child.on("exit", (code) => {
      this.exitCode = code;
      for (const settle of this.waiting.splice(0)) settle({ exited: code });
    });
  }

  private onLine(line: string) {
    const parsed = JSON.parse(line) as Record<string, unknown>;
    if ("event" in parsed) {
      this.events.push(parsed as { event: string; payload: unknown });
      return;
    }
    this.waiting.shift()?.(parsed as Answer);
  }

  send(command: string, args: Record<string, unknown>): Promise<Answer> {
    if (this.exitCode !== undefined) return Promise.resolve({ exited: this.exitCode });
    return new Promise((resolve) => {
      this.waiting.push(resolve);
      this.child.stdin.write(`${JSON.stringify({ command, args })}\n`);
    });
  }

  /** Closes the input; the native side stops its children and exits, or is killed after `ms`. */
  async close(ms: number): Promise<void> {
    if (this.exitCode !== undefined) return;
    const exited = new Promise<void>((resolve) => this.child.once("exit", () => resolve()));
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill("SIGKILL"), ms);
    await exited;
    clearTimeout(timer);
  }
}

/** Runs wrappers against the native process and keeps what each one sent and got. */
class Harness {
  calls: { command: string; args: Record<string, unknown>; answer: Answer }[] = [];
  constructor(readonly session: NativeSession) {}

  install() {
    window.__LANTERNA_BRIDGE__ = {
      invoke: async (command, args) => {
        const answer = await this.session.send(command, args);
        this.calls.push({ command, args, answer });
        if ("error" in answer) throw answer.error;
        return "ok" in answer ? answer.ok : undefined;
      },
      shell: () => Promise.reject(new Error("no shell services here")),
      listen: () => () => {},
      fetch: () => Promise.reject(new Error("no HTTP here")),
    };
  }
}

// Value kinds a member may have; "absent" allows the key to be left out.
type Kind = "string" | "number" | "boolean" | "array" | "object" | "null" | "absent";
type Shape<T> = { [K in keyof Required<T>]: `${Kind}` | `${Kind}|${Kind}` | `${Kind}|${Kind}|${Kind}` };

function kindOf(value: unknown): Kind {
  if (value === undefined) return "absent";
  if (value === null) return "null";
  if (Array.isArray(value)) return "array";
  return typeof value as Kind;
}

/** The members that do not have the kind the page's type declares, as "key: got kind". */
function shapeErrors(value: unknown, shape: Record<string, string>): string[] {
  if (kindOf(value) !== "object") return [`answer: got ${kindOf(value)}`];
  const record = value as Record<string, unknown>;
  const errors: string[] = [];
  for (const [key, allowed] of Object.entries(shape)) {
    const kind = kindOf(record[key]);
    if (!allowed.split("|").includes(kind)) errors.push(`${key}: got ${kind}, expected ${allowed}`);
  }
  return errors;
}

const workspaceShape: Shape<WorkspaceInfo> = {
  id: "string",
  name: "string",
  path: "string",
  preset: "string",
  createdAt: "number|null|absent",
  workspaceType: "string|absent",
  remoteType: "string|null|absent",
  baseUrl: "string|null|absent",
  directory: "string|null|absent",
  displayName: "string|null|absent",
  quillionHostUrl: "string|null|absent",
  quillionToken: "string|null|absent",
  quillionClientToken: "string|null|absent",
  quillionHostToken: "string|null|absent",
  quillionWorkspaceId: "string|null|absent",
  quillionWorkspaceName: "string|null|absent",
  sandboxBackend: "string|null|absent",
  sandboxRunId: "string|null|absent",
  sandboxContainerName: "string|null|absent",
};
const listShape: Shape<WorkspaceList> = {
  workspaces: "array",
  selectedId: "string|absent",
  activeId: "string|absent",
  watchedId: "string|absent",
};
const engineShape: Shape<EngineInfo> = {
  running: "boolean",
  runtime: "string|null|absent",
  baseUrl: "string|null",
  projectDir: "string|null|absent",
  hostname: "string|null|absent",
  port: "number|null|absent",
  opencodeUsername: "string|null",
  opencodePassword: "string|null",
  pid: "number|null|absent",
  lastStdout: "string|null|absent",
  lastStderr: "string|null|absent",
};
const serverShape: Shape<ServerInfo> = {
  running: "boolean",
  remoteAccessEnabled: "boolean",
  host: "string|null",
  port: "number|null",
  baseUrl: "string|null",
  connectUrl: "string|null",
  mdnsUrl: "string|null",
  lanUrl: "string|null",
  clientToken: "string|null",
  ownerToken: "string|null",
  hostToken: "string|null",
  pid: "number|null",
  lastStdout: "string|null",
  lastStderr: "string|null",
};
const execShape: Shape<ExecResult> = { ok: "boolean", status: "number", stdout: "string|absent", stderr: "string|absent" };
const quillionConfigShape: Shape<WorkspaceQuillionConfig> = {
  version: "number",
  workspace: "object|null",
  authorizedRoots: "array",
  reload: "object|null|absent",
};
const doctorShape: Shape<EngineDoctor> = {
  found: "boolean",
  inPath: "boolean",
  resolvedPath: "string|null",
  version: "string|null",
  supportsServe: "boolean",
  notes: "array",
  serveHelpStatus: "number|null",
  serveHelpStdout: "string|null",
  serveHelpStderr: "string|null",
};
const sandboxDoctorShape: Shape<Omit<SandboxDoctor, string>> & Record<string, string> = {
  installed: "boolean",
  daemonRunning: "boolean",
  permissionOk: "boolean",
  ready: "boolean",
  error: "string|null",
};
const buildInfoShape: Shape<Omit<BuildInfo, string>> & Record<string, string> = {
  version: "string",
  quillionDevMode: "boolean",
};
const updaterShape: Shape<UpdaterEnvironment> = {
  supported: "boolean",
  reason: "string|null",
  executablePath: "string|null",
  appBundlePath: "string|null",
};
const exportShape: Shape<commands.ExportConfigResult> = { outputPath: "string", included: "number", excluded: "array" };
const cleanupShape: Shape<commands.CleanupResult> = { candidates: "array", removed: "array", errors: "array" };
const cacheShape: Shape<commands.CacheResetResult> = { removed: "array", missing: "array", errors: "array" };

interface Env {
  root: string;
  workspaceDir: string;
  fakeOpencode: string;
  /** A regular file: any folder asked for below it cannot be created. */
  blocker: string;
  appDataDir: string;
  localId: string;
  remoteId: string;
}

type Wrapper = keyof typeof commands;

interface Row {
  wrapper: Wrapper;
  command: string;
  call(env: Env): Promise<unknown>;
  /**
   * "ok": must succeed here; "ok-or-error": depends on what the build holds; errorContains: must
   * fail in the command's own words, after its arguments were read; "exits": ends the process.
   */
  expect: "ok" | "ok-or-error" | { errorContains: string } | "exits";
  /** Members the page reads from a successful answer. */
  shape?: Record<string, string>;
  check?(value: unknown, env: Env): void;
}

const entry = (value: unknown, id: string) => (value as WorkspaceList).workspaces.find((w) => w.id === id);

// In order: later rows use the workspaces that earlier rows created; the last one ends the process.
const ROWS: Row[] = [
  { wrapper: "appBuildInfo", command: "app_build_info", call: () => commands.appBuildInfo(), expect: "ok", shape: buildInfoShape },
  {
    wrapper: "updaterEnvironment",
    command: "updater_environment",
    call: () => commands.updaterEnvironment(),
    expect: "ok",
    shape: updaterShape,
  },
  {
    wrapper: "workspaceBootstrap",
    command: "workspace_bootstrap",
    call: () => commands.workspaceBootstrap(),
    expect: "ok",
    shape: listShape,
    check: (v) => expect((v as WorkspaceList).workspaces).toEqual([]),
  },
  {
    wrapper: "workspaceCreate",
    command: "workspace_create",
    call: (env) => commands.workspaceCreate({ folderPath: env.workspaceDir, name: "Alpha" }),
    expect: "ok",
    shape: listShape,
    check: (v, env) => {
      const created = (v as WorkspaceList).workspaces.find((w) => w.path === env.workspaceDir);
      expect(created).toMatchObject({ name: "Alpha", preset: "starter", workspaceType: "local" });
      expect(shapeErrors(created, workspaceShape)).toEqual([]);
      env.localId = created!.id;
    },
  },
  {
    wrapper: "workspaceSetSelected",
    command: "workspace_set_selected",
    call: (env) => commands.workspaceSetSelected(env.localId),
    expect: "ok",
    shape: listShape,
    check: (v, env) => expect((v as WorkspaceList).selectedId).toBe(env.localId),
  },
  {
    wrapper: "workspaceSetRuntimeActive",
    command: "workspace_set_runtime_active",
    call: (env) => commands.workspaceSetRuntimeActive(env.localId),
    expect: "ok",
    shape: listShape,
    // The native list names the runtime-active workspace as the watched one.
    check: (v, env) => expect((v as WorkspaceList).watchedId).toBe(env.localId),
  },
  {
    wrapper: "workspaceUpdateDisplayName",
    command: "workspace_update_display_name",
    call: (env) => commands.workspaceUpdateDisplayName(env.localId, "Alpha shown"),
    expect: "ok",
    shape: listShape,
    check: (v, env) => expect(entry(v, env.localId)?.displayName).toBe("Alpha shown"),
  },
  {
    wrapper: "workspaceQuillionRead",
    command: "workspace_quillion_read",
    call: (env) => commands.workspaceQuillionRead(env.workspaceDir),
    expect: "ok",
    shape: quillionConfigShape,
    check: (v, env) => {
      const config = v as WorkspaceQuillionConfig;
      expect(config.authorizedRoots).toContain(env.workspaceDir);
      expect(config.workspace).toMatchObject({ preset: "starter" });
    },
  },
  {
    wrapper: "workspaceQuillionWrite",
    command: "workspace_quillion_write",
    call: (env) =>
      commands.workspaceQuillionWrite(env.workspaceDir, {
        version: 1,
        workspace: { name: "Alpha", createdAt: 1, preset: "starter" },
        authorizedRoots: [env.workspaceDir, path.join(env.root, "extra")],
        reload: { auto: true, resume: null },
      }),
    expect: "ok",
    shape: execShape,
    check: (v) => expect((v as ExecResult).ok).toBe(true),
  },
  {
    wrapper: "workspaceCreateRemote",
    command: "workspace_create_remote",
    call: () =>
      commands.workspaceCreateRemote({ baseUrl: "http://127.0.0.1:9/opencode", directory: "/srv/remote", remoteType: "opencode" }),
    expect: "ok",
    shape: listShape,
    check: (v, env) => {
      const remote = (v as WorkspaceList).workspaces.find((w) => w.workspaceType === "remote");
      expect(remote).toMatchObject({ remoteType: "opencode", directory: "/srv/remote" });
      expect(shapeErrors(remote, workspaceShape)).toEqual([]);
      env.remoteId = remote!.id;
    },
  },
  {
    wrapper: "workspaceUpdateRemote",
    command: "workspace_update_remote",
    call: (env) => commands.workspaceUpdateRemote(env.remoteId, { displayName: "Remote shown", quillionToken: "tok" }),
    expect: "ok",
    shape: listShape,
    check: (v, env) => expect(entry(v, env.remoteId)?.displayName).toBe("Remote shown"),
  },
  {
    wrapper: "workspaceExportConfig",
    command: "workspace_export_config",
    call: (env) => commands.workspaceExportConfig(env.localId, path.join(env.root, "alpha.zip")),
    expect: "ok",
    shape: exportShape,
  },
  {
    wrapper: "workspaceImportConfig",
    command: "workspace_import_config",
    call: (env) =>
      commands.workspaceImportConfig({
        archivePath: path.join(env.root, "alpha.zip"),
        targetDir: path.join(env.root, "work", "imported"),
        name: "Imported",
      }),
    expect: "ok",
    shape: listShape,
    check: (v) => expect((v as WorkspaceList).workspaces.some((w) => w.name === "Imported")).toBe(true),
  },
  {
    wrapper: "workspaceForget",
    command: "workspace_forget",
    call: (env) => commands.workspaceForget(env.remoteId),
    expect: "ok",
    shape: listShape,
    check: (v, env) => expect(entry(v, env.remoteId)).toBeUndefined(),
  },
  {
    wrapper: "readOpencodeConfig",
    command: "read_opencode_config",
    call: (env) => commands.readOpencodeConfig("project", env.workspaceDir),
    expect: "ok",
    shape: { path: "string", exists: "boolean", content: "string|null" } satisfies Shape<commands.OpencodeConfigFile>,
    check: (v, env) => expect((v as commands.OpencodeConfigFile).path.startsWith(env.workspaceDir)).toBe(true),
  },
  { wrapper: "engineInfo", command: "engine_info", call: () => commands.engineInfo(), expect: "ok", shape: engineShape },
  {
    wrapper: "engineDoctor",
    command: "engine_doctor",
    call: (env) => commands.engineDoctor({ preferSidecar: false, opencodeBinPath: env.fakeOpencode }),
    expect: "ok",
    shape: doctorShape,
    check: (v, env) => expect(v).toMatchObject({ found: true, resolvedPath: env.fakeOpencode }),
  },
  {
    // Fails before any process starts: the project folder cannot be made under a file.
    wrapper: "engineStart",
    command: "engine_start",
    call: (env) =>
      commands.engineStart({
        projectDir: path.join(env.blocker, "project"),
        preferSidecar: false,
        runtime: "direct",
        workspacePaths: [env.workspaceDir],
        opencodeBinPath: env.fakeOpencode,
        opencodeEnableExa: false,
        quillionRemoteAccess: false,
      }),
    expect: { errorContains: "Failed to create projectDir directory" },
  },
  { wrapper: "engineStop", command: "engine_stop", call: () => commands.engineStop(), expect: "ok", shape: engineShape },
  {
    // npm runs offline against an empty cache, so nothing is fetched and it fails at once.
    wrapper: "engineInstall",
    command: "engine_install",
    call: () => commands.engineInstall(),
    expect: "ok",
    shape: execShape,
    check: (v) => expect((v as ExecResult).ok).toBe(false),
  },
  {
    wrapper: "quillionServerInfo",
    command: "quillion_server_info",
    call: () => commands.quillionServerInfo(),
    expect: "ok",
    shape: serverShape,
  },
  {
    // Starts the server program when the build has it, else fails finding it.
    wrapper: "quillionServerRestart",
    command: "quillion_server_restart",
    call: () => commands.quillionServerRestart(false),
    expect: "ok-or-error",
    shape: serverShape,
  },
  {
    wrapper: "sandboxDoctor",
    command: "sandbox_doctor",
    call: () => commands.sandboxDoctor(),
    expect: "ok",
    shape: sandboxDoctorShape,
    check: (v) => expect((v as SandboxDoctor).ready).toBe(false),
  },
  {
    wrapper: "sandboxStop",
    command: "sandbox_stop",
    call: () => commands.sandboxStop("quillion-orchestrator-contract-none"),
    expect: "ok",
    shape: execShape,
    check: (v) => expect((v as ExecResult).ok).toBe(false),
  },
  {
    wrapper: "sandboxRemove",
    command: "sandbox_remove",
    call: () => commands.sandboxRemove("quillion-orchestrator-contract-none"),
    expect: "ok",
    shape: execShape,
  },
  {
    wrapper: "sandboxCleanupQuillionContainers",
    command: "sandbox_cleanup_quillion_containers",
    call: () => commands.sandboxCleanupQuillionContainers(),
    expect: "ok",
    shape: cleanupShape,
  },
  { wrapper: "sandboxDebugProbe", command: "sandbox_debug_probe", call: () => commands.sandboxDebugProbe(), expect: "ok" },
  {
    // Arguments only: a blank workspace path is refused before a sandbox host is launched.
    wrapper: "orchestratorStartDetached",
    command: "orchestrator_start_detached",
    call: () =>
      commands.orchestratorStartDetached({
        workspacePath: "  ",
        sandboxBackend: "docker",
        runId: "contract-run",
        quillionToken: "tok",
        quillionHostToken: "host",
      }),
    expect: { errorContains: "workspacePath is required" },
  },
  {
    wrapper: "resetOpencodeCache",
    command: "reset_opencode_cache",
    call: () => commands.resetOpencodeCache(),
    expect: "ok",
    shape: cacheShape,
  },
  {
    wrapper: "nukeQuillionAndOpencodeConfigAndExit",
    command: "nuke_quillion_and_opencode_config_and_exit",
    call: () => commands.nukeQuillionAndOpencodeConfigAndExit(),
    expect: "exits",
    check: (_v, env) => expect(fs.existsSync(env.appDataDir)).toBe(false),
  },
];

function script(file: string, text: string) {
  fs.writeFileSync(file, `#!/bin/sh\n${text}\n`, { mode: 0o755 });
}

describe.skipIf(!BIN)("native command contract", () => {
  let env: Env;
  let session: NativeSession;
  let harness: Harness;

  beforeAll(() => {
    const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "lanterna-contract-")));
    const dir = (...parts: string[]) => {
      const p = path.join(root, ...parts);
      fs.mkdirSync(p, { recursive: true });
      return p;
    };
    const bin = dir("bin");
    const fakeOpencode = path.join(bin, "opencode");
    script(fakeOpencode, 'case "$1" in --version) echo 1.14.34 ;; serve) echo "Usage: opencode serve" ;; esac');
    const fakeDocker = path.join(bin, "docker");
    // Lists no containers; everything else fails as without a daemon.
    script(fakeDocker, 'if [ "$1" = ps ]; then exit 0; fi\necho "Cannot connect to the Docker daemon" >&2\nexit 1');
    const blocker = path.join(root, "blocker");
    fs.writeFileSync(blocker, "");
    const xdgData = dir("xdg", "data");
    env = {
      root,
      workspaceDir: dir("work", "alpha"),
      fakeOpencode,
      blocker,
      appDataDir: path.join(xdgData, "dev.lanterna.desktop"),
      localId: "",
      remoteId: "",
    };
    // Nothing from the caller's environment: every folder the native side may touch is under root.
    session = new NativeSession(path.resolve(BIN!), {
      PATH: `${bin}:/usr/local/bin:/usr/bin:/bin`,
      HOME: dir("home"),
      XDG_CONFIG_HOME: dir("xdg", "config"),
      XDG_DATA_HOME: xdgData,
      XDG_CACHE_HOME: dir("xdg", "cache"),
      XDG_STATE_HOME: dir("xdg", "state"),
      QUILLION_DATA_DIR: dir("quillion"),
      QUILLION_DOCKER_BIN: fakeDocker,
      npm_config_offline: "true",
      npm_config_registry: "http://127.0.0.1:9/",
      npm_config_cache: dir("npm-cache"),
      TMPDIR: dir("tmp"),
      LANG: "C.UTF-8",
    });
    harness = new Harness(session);
    harness.install();
  });

  afterAll(async () => {
    delete window.__LANTERNA_BRIDGE__;
    await session?.close(20_000);
    if (env) fs.rmSync(env.root, { recursive: true, force: true });
  }, 30_000);

  it("every wrapper has a row", () => {
    const wrappers = Object.entries(commands)
      .filter(([, v]) => typeof v === "function")
      .map(([k]) => k)
      .sort();
    expect(ROWS.map((r) => r.wrapper).sort()).toEqual(wrappers);
  });

  it.each(ROWS.map((row) => [row.wrapper, row] as const))(
    "%s",
    async (_name, row) => {
      harness.calls = [];
      let value: unknown;
      let thrown: unknown;
      try {
        value = await row.call(env);
      } catch (error) {
        thrown = error;
      }
      expect(harness.calls.map((c) => c.command)).toEqual([row.command]);
      const { answer, args } = harness.calls[0];
      if ("error" in answer) {
        expect(answer.error, JSON.stringify(args)).not.toMatch(/^Command .* not found$/);
        expect(answer.error, JSON.stringify(args)).not.toMatch(/^invalid args `/);
      }

      if (row.expect === "exits") {
        expect(answer).toEqual({ exited: 0 });
      } else if (row.expect === "ok" || row.expect === "ok-or-error") {
        if (row.expect === "ok") expect(answer, session.stderr.slice(-2000)).toHaveProperty("ok");
        if ("ok" in answer) {
          expect(thrown).toBeUndefined();
          if (row.shape) expect(shapeErrors(value, row.shape)).toEqual([]);
        }
      } else {
        expect(answer).toHaveProperty("error");
        expect((answer as { error: string }).error).toContain(row.expect.errorContains);
        expect(thrown).toBeInstanceOf(Error);
      }
      row.check?.(value, env);
    },
    30_000,
  );
});
