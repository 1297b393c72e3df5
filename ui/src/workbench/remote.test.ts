import { afterEach, describe, expect, it, vi } from "vitest";
import { closeRemoteEditor, remoteEditorStore } from "./dialogState";
import { handleConnectRemoteLink } from "./remoteLinks";
import { QuillionServerError } from "../server/errors";
import type { WorkspaceInfo } from "../native/types";
import type { ServerWorkspaceList } from "../server/types";
import { parseConnectRemoteLink, reachRemoteWorkspace, resolveRemoteWorker, type ClientFactory, REMOTE_TEXT } from "./remote";

const refused = (status: number) => new QuillionServerError({ status, code: "unauthorized", message: "Unauthorized" });
const LIST: ServerWorkspaceList = {
  items: [
    { id: "ws-a", name: "Alpha", directory: "/srv/a", opencode: { directory: "/srv/a" } },
    { id: "ws-b", name: "Beta", directory: "/srv/b/", opencode: null },
  ],
  activeId: "ws-a",
};

/** A host whose health and list answers (or failures) are given; records the URL and token each client was made for. */
function host(options: { health?: () => Promise<unknown>; list?: () => Promise<unknown> } = {}) {
  const made: { baseUrl: string; token: string | null | undefined }[] = [];
  const factory: ClientFactory = (o) => {
    made.push({ baseUrl: o.baseUrl, token: o.token });
    return {
      health: vi.fn(options.health ?? (async () => ({ ok: true }))),
      listWorkspaces: vi.fn(options.list ?? (async () => LIST)),
    } as unknown as ReturnType<ClientFactory>;
  };
  return { factory, made };
}

describe("resolving a worker on its host", () => {
  const failures: [string, Parameters<typeof resolveRemoteWorker>[0], Parameters<typeof host>[0], string][] = [
    ["an empty URL", { hostUrl: "  ", token: "t" }, {}, REMOTE_TEXT.urlRequired],
    ["health 401 with a token", { hostUrl: "h:1", token: "t" }, { health: () => Promise.reject(refused(401)) }, REMOTE_TEXT.rejected],
    ["health 403 with a token", { hostUrl: "h:1", token: "t" }, { health: () => Promise.reject(refused(403)) }, REMOTE_TEXT.rejected],
    [
      "health 401 without a token",
      { hostUrl: "h:1", token: "" },
      { health: () => Promise.reject(refused(401)) },
      REMOTE_TEXT.tokenRequired,
    ],
    ["a healthy host without a token", { hostUrl: "h:1", token: null }, {}, REMOTE_TEXT.tokenRequired],
    ["health not ok", { hostUrl: "h:1", token: "t" }, { health: async () => ({ ok: false }) }, REMOTE_TEXT.healthFailed],
    ["an empty health answer", { hostUrl: "h:1", token: "t" }, { health: async () => null }, REMOTE_TEXT.healthFailed],
    [
      "a transport failure keeps its reason",
      { hostUrl: "h:1", token: "t" },
      { health: () => Promise.reject(new Error("Request timed out.")) },
      "Request timed out.",
    ],
    [
      "a failure without a reason",
      { hostUrl: "h:1", token: "t" },
      { health: () => Promise.reject(new Error("")) },
      REMOTE_TEXT.unreachable,
    ],
    // /health needs no token: a wrong one is first refused by the list.
    ["the list refuses the token", { hostUrl: "h:1", token: "wrong" }, { list: () => Promise.reject(refused(401)) }, REMOTE_TEXT.rejected],
    ["an unknown worker id", { hostUrl: "h:1", token: "t", workspaceId: "nope" }, {}, REMOTE_TEXT.workerNotFound],
    ["an unknown id from the URL", { hostUrl: "http://h:1/w/nope", token: "t" }, {}, REMOTE_TEXT.workerNotFound],
    ["a host with no workers", { hostUrl: "h:1", token: "t" }, { list: async () => ({ items: [] }) }, REMOTE_TEXT.noWorker],
  ];
  it.each(failures)("%s fails with its text", async (_name, input, answers, text) => {
    await expect(resolveRemoteWorker(input, host(answers).factory)).rejects.toThrow(new Error(text));
  });

  it("takes the worker id from a /w/{id} URL, cuts the URL back to the host and talks to the worker URL", async () => {
    const h = host();
    const resolved = await resolveRemoteWorker({ hostUrl: " 10.0.0.2:8787/w/ws-b/ ", token: " tok " }, h.factory);
    expect(h.made).toEqual([{ baseUrl: "http://10.0.0.2:8787/w/ws-b", token: "tok" }]);
    expect(resolved).toMatchObject({
      hostUrl: "http://10.0.0.2:8787",
      engineBaseUrl: "http://10.0.0.2:8787/w/ws-b/opencode",
      directory: "/srv/b/",
      auth: "Bearer tok",
    });
    expect(resolved.workspace.id).toBe("ws-b");
  });

  it.each([
    ["the hint matches the engine folder, slashes aside", "/srv/b", "ws-b"],
    ["a hint that matches nothing takes the first", "/elsewhere", "ws-a"],
    ["no hint takes the first", null, "ws-a"],
  ])("without an id: %s", async (_name, hint, expected) => {
    const h = host();
    const resolved = await resolveRemoteWorker({ hostUrl: "http://h:1", token: "t", directoryHint: hint }, h.factory);
    expect(h.made[0].baseUrl).toBe("http://h:1");
    expect(resolved.workspace.id).toBe(expected);
  });
});

describe("reachability of a saved remote workspace", () => {
  it("a quillion worker is resolved with its client token and id, then its engine's health is awaited", async () => {
    const h = host();
    const wait = vi.fn(async () => ({ healthy: true }));
    await reachRemoteWorkspace(
      {
        id: "r",
        preset: "remote",
        name: "r",
        path: "",
        workspaceType: "remote",
        remoteType: "quillion",
        baseUrl: "http://old/w/ws-a/opencode",
        quillionHostUrl: "http://h:1",
        quillionToken: "owner",
        quillionClientToken: "client",
        quillionWorkspaceId: "ws-a",
      },
      wait,
      h.factory,
    );
    expect(h.made).toEqual([{ baseUrl: "http://h:1/w/ws-a", token: "client" }]);
    expect(wait).toHaveBeenCalledWith("http://h:1/w/ws-a/opencode", "Bearer client", 12_000);
  });

  it("an engine remote needs its base URL", async () => {
    const wait = vi.fn(async () => ({}));
    await expect(
      reachRemoteWorkspace(
        { id: "o", name: "o", path: "", preset: "remote", workspaceType: "remote", remoteType: "opencode", baseUrl: " " },
        wait,
      ),
    ).rejects.toThrow(REMOTE_TEXT.baseUrlRequired);
    expect(wait).not.toHaveBeenCalled();
  });
});

describe("connect-remote links", () => {
  const T = "s3cret";
  it.each([
    ["lanterna://connect-remote?quillionHostUrl=http://h:1&quillionToken=" + T, { host: "http://h:1", auto: false, name: "" }],
    ["lanterna-dev://x/Connect-Remote?quillionUrl=h:1&accessToken=" + T + "&autoConnect=yes", { host: "h:1", auto: true, name: "" }],
    [
      "https://example.com/app/connect-remote?quillionHostUrl=http://h:1&quillionToken=" + T + "&bypassModal=ON",
      { host: "http://h:1", auto: true, name: "" },
    ],
    [
      "http://x/connect-remote?quillionHostUrl=http://h:1&quillionToken=" + T + "&workerId=0123456789abc&bypassAddWorkerModal=1",
      { host: "http://h:1/w/0123456789abc", auto: true, name: "Worker 01234567" },
    ],
    [
      "lanterna://connect-remote?quillionHostUrl=http://h:1&quillionToken=" + T + "&workerName=Build%20box&autoConnect=0",
      { host: "http://h:1", auto: false, name: "Build box" },
    ],
  ])("%s", (url, expected) => {
    const link = parseConnectRemoteLink(url);
    expect(link).toEqual({
      fields: { quillionHostUrl: expected.host, quillionToken: T, directory: "", displayName: expected.name },
      autoConnect: expected.auto,
    });
  });

  it.each([
    ["another link", "lanterna://auth/callback?code=1"],
    ["no token", "lanterna://connect-remote?quillionHostUrl=http://h:1"],
    ["no host", "lanterna://connect-remote?accessToken=t"],
    ["a foreign scheme", "ftp://connect-remote/?quillionHostUrl=h&accessToken=t"],
    ["not a URL", "connect-remote"],
  ])("%s is not taken", (_name, url) => {
    expect(parseConnectRemoteLink(url)).toBeNull();
  });
});

describe("taking a connect-remote link", () => {
  const LINK = "lanterna://connect-remote?quillionHostUrl=http://h:1&quillionToken=tok";
  afterEach(() => closeRemoteEditor());

  it("with auto-connect it connects at once and shows no editor", async () => {
    const createRemoteWorkspace = vi.fn(async (_fields: unknown) => ({}) as WorkspaceInfo);
    expect(handleConnectRemoteLink(`${LINK}&autoConnect=1`, { createRemoteWorkspace })).toBe(true);
    await Promise.resolve();
    expect(createRemoteWorkspace).toHaveBeenCalledWith({
      quillionHostUrl: "http://h:1",
      quillionToken: "tok",
      directory: "",
      displayName: "",
    });
    expect(remoteEditorStore.getState().open).toBe(false);
  });

  it("a failed auto-connect, or none asked, opens the editor prefilled", async () => {
    const createRemoteWorkspace = vi.fn(async () => {
      throw new Error(REMOTE_TEXT.rejected);
    });
    handleConnectRemoteLink(`${LINK}&autoConnect=true`, { createRemoteWorkspace });
    await vi.waitFor(() => expect(remoteEditorStore.getState().open).toBe(true));
    expect(remoteEditorStore.getState()).toMatchObject({
      workspaceId: null,
      fields: { quillionHostUrl: "http://h:1", quillionToken: "tok" },
    });
    closeRemoteEditor();
    const untouched = vi.fn();
    handleConnectRemoteLink(LINK, { createRemoteWorkspace: untouched });
    expect(untouched).not.toHaveBeenCalled();
    expect(remoteEditorStore.getState().open).toBe(true);
  });

  it("leaves other links for other consumers", () => {
    expect(handleConnectRemoteLink("lanterna://import-bundle?url=x", { createRemoteWorkspace: vi.fn() })).toBe(false);
    expect(remoteEditorStore.getState().open).toBe(false);
  });
});
