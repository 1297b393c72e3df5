import { describe, expect, it, vi } from "vitest";
import type { ServerInfo, WorkspaceInfo } from "../native/types";
import { resolveServerScope } from "./scope";
import type { ServerWorkspaceList } from "./types";

const local = (over: Partial<WorkspaceInfo> = {}): WorkspaceInfo => ({
  id: "ws_local",
  name: "Local",
  path: "/home/p/proj",
  preset: "starter",
  workspaceType: "local",
  ...over,
});

const remote = (over: Partial<WorkspaceInfo> = {}): WorkspaceInfo => ({
  id: "ws_remote",
  name: "Remote",
  path: "",
  preset: "starter",
  workspaceType: "remote",
  remoteType: "quillion",
  baseUrl: "http://far:8787/w/ws_far/opencode",
  directory: "/srv/far",
  ...over,
});

const server = (over: Partial<ServerInfo> = {}) =>
  ({ baseUrl: "http://127.0.0.1:7000/", clientToken: "client", hostToken: "host", ...over }) as ServerInfo;

const list = (items: ServerWorkspaceList["items"], activeId: string | null = null): ServerWorkspaceList => ({
  items,
  activeId,
});

describe("resolveServerScope", () => {
  it.each([
    [
      "local: the server's URL and tokens; the list's entry for the folder",
      { workspace: local({ path: "C:\\Users\\p\\proj\\" }), server: server() },
      list([
        { id: "ws_other", name: "o", directory: "/x" },
        { id: "ws_match", name: "m", opencode: { directory: "C:/Users/p/proj" } },
      ]),
      { baseUrl: "http://127.0.0.1:7000", token: "client", hostToken: "host", workspaceId: "ws_match", source: "local" },
    ],
    [
      "local: engine directory before directory before path",
      { workspace: local(), server: server() },
      list([
        { id: "ws_a", name: "a", directory: "/home/p/proj", opencode: { directory: "/elsewhere" } },
        { id: "ws_b", name: "b", path: "/home/p/proj" },
      ]),
      { workspaceId: "ws_b" },
    ],
    [
      "local: no match keeps the workspace's own id",
      { workspace: local(), server: server() },
      list([{ id: "ws_x", name: "x", directory: "/x" }], "ws_x"),
      { workspaceId: "ws_local" },
    ],
    [
      "local: the server id the workspace stores comes first",
      { workspace: local({ quillionWorkspaceId: "ws_stored" }), server: server() },
      list([]),
      { workspaceId: "ws_stored" },
    ],
    [
      "local without server information: the workspace's host URL and tokens",
      {
        workspace: local({ quillionHostUrl: "http://h:1/w/ws_local/", quillionToken: "t", quillionHostToken: "ht" }),
        server: null,
      },
      null,
      { baseUrl: "http://h:1", token: "t", hostToken: "ht", workspaceId: "ws_local" },
    ],
    [
      "remote: the host URL before the base URL, client token before token, id from the URL",
      {
        workspace: remote({ quillionHostUrl: "http://far:8787/w/ws_far", quillionClientToken: "cl", quillionToken: "tk" }),
      },
      null,
      { baseUrl: "http://far:8787", token: "cl", hostToken: null, workspaceId: "ws_far", source: "remote" },
    ],
    [
      "remote: the folder found in the list wins over the id of the URL",
      { workspace: remote({ quillionHostUrl: "http://far:8787/w/ws_far", quillionToken: "tk" }) },
      list([{ id: "ws_dir", name: "d", opencode: { directory: "/srv/far/" } }]),
      { workspaceId: "ws_dir", token: "tk" },
    ],
    [
      "remote without any id: the list's active id",
      { workspace: remote({ baseUrl: "http://far:8787", directory: null }), connection: null },
      list(
        [
          { id: "ws_1", name: "1" },
          { id: "ws_2", name: "2" },
        ],
        "ws_2",
      ),
      { workspaceId: "ws_2" },
    ],
    [
      "remote without any id or active id: the first item",
      { workspace: remote({ baseUrl: "http://far:8787", directory: null }) },
      list([{ id: "ws_1", name: "1" }]),
      { workspaceId: "ws_1" },
    ],
  ])("%s", async (_n, input, answer, expected) => {
    const listWorkspaces = vi.fn(async () => {
      if (!answer) throw new Error("unreachable");
      return answer;
    });
    await expect(resolveServerScope(input, listWorkspaces)).resolves.toMatchObject(expected);
  });

  it.each([
    ["a remote workspace of another type", { workspace: remote({ remoteType: "opencode" }) }],
    ["a local workspace without any server URL", { workspace: local(), server: server({ baseUrl: null }) }],
    ["no id anywhere", { workspace: remote({ baseUrl: "http://far:8787", directory: null }) }],
  ])("no scope for %s", async (_n, input) => {
    const listWorkspaces = vi.fn(async () => list([]));
    await expect(resolveServerScope(input, listWorkspaces)).resolves.toBeNull();
  });

  it("asks the server with the scope's credentials", async () => {
    const listWorkspaces = vi.fn(async () => list([]));
    await resolveServerScope({ workspace: local(), server: server() }, listWorkspaces);
    expect(listWorkspaces).toHaveBeenCalledWith(
      expect.objectContaining({ baseUrl: "http://127.0.0.1:7000", token: "client", hostToken: "host" }),
    );
  });

  it("the connection's directory is the hint when the workspace has none", async () => {
    const listWorkspaces = vi.fn(async () => list([{ id: "ws_conn", name: "c", directory: "/conn" }]));
    const scope = await resolveServerScope(
      {
        workspace: remote({ directory: null, baseUrl: "http://far:8787" }),
        connection: { workspace: remote(), baseUrl: "x", directory: "/conn", auth: null },
      },
      listWorkspaces,
    );
    expect(scope?.workspaceId).toBe("ws_conn");
  });
});
