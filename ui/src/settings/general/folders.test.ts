import { describe, expect, it } from "vitest";
import { addFolder, folderPatch, folderRows, normalizeFolder, readFolderEntries, updatedMessage } from "./folders";

describe("reading authorized folders", () => {
  it.each([
    ["C:\\work\\repo\\", "C:/work/repo"],
    ["\\\\?\\C:\\work\\repo", "C:/work/repo"],
    ["\\\\?\\UNC\\server\\share\\x", "//server/share/x"],
    ["/srv/data///", "/srv/data"],
    ["/", "/"],
    ["  /a/b  ", "/a/b"],
  ])("normalizes %j to %j", (raw, expected) => {
    expect(normalizeFolder(raw)).toBe(expected);
  });

  it("takes allowed folder entries and keeps every other entry as it was", () => {
    const { folders, kept } = readFolderEntries({
      "/*": "allow",
      "/srv/data/*": "allow",
      "/srv/data//*": "allow",
      "C:\\Users\\me/*": "allow",
      "/srv/ask/*": "ask",
      "/etc/passwd": "allow",
      "~/notes/*": "deny",
    });
    expect(folders).toEqual(["/", "/srv/data", "C:/Users/me"]);
    expect(kept).toEqual({ "/srv/ask/*": "ask", "/etc/passwd": "allow", "~/notes/*": "deny" });
  });

  it("keeps a single action for all outside folders as the catch-all entry", () => {
    expect(readFolderEntries("ask")).toEqual({ folders: [], kept: { "*": "ask" } });
    expect(readFolderEntries(undefined)).toEqual({ folders: [], kept: {} });
    expect(readFolderEntries(["/a/*"])).toEqual({ folders: [], kept: {} });
  });

  it("lists the workspace root first, once", () => {
    expect(folderRows("/work/repo/", ["/srv/data", "/work/repo"])).toEqual([
      { path: "/work/repo", root: true },
      { path: "/srv/data", root: false },
    ]);
    expect(folderRows(null, ["/srv/data"])).toEqual([{ path: "/srv/data", root: false }]);
  });
});

describe("adding a folder", () => {
  it.each([
    ["the root itself", "/work/repo/", { ok: false, message: "Workspace 根目录已可用。" }],
    ["a folder already listed", "/srv/data/", { ok: false, message: "该文件夹已授权。" }],
    ["nothing", "   ", { ok: false, message: "请输入文件夹路径。" }],
    ["a new folder", "C:\\tmp\\", { ok: true, folders: ["/srv/data", "C:/tmp"] }],
  ])("%s", (_name, typed, expected) => {
    expect(addFolder("/work/repo", ["/srv/data"], typed)).toEqual(expected);
  });
});

describe("writing the folders back", () => {
  it("writes each folder as allowed, keeps other entries, and removes a dropped folder with null", () => {
    const before = { "/srv/old/*": "allow", "/srv/ask/*": "ask", "/*": "allow" };
    const { kept } = readFolderEntries(before);
    expect(folderPatch(before, ["/", "/srv/new"], kept)).toEqual({
      opencode: {
        permission: {
          external_directory: { "/srv/old/*": null, "/*": "allow", "/srv/new/*": "allow", "/srv/ask/*": "ask" },
        },
      },
    });
  });

  it("an 'ask' entry survives adding a folder and is counted in the message", () => {
    const before = { "/srv/ask/*": "ask" };
    const { folders, kept } = readFolderEntries(before);
    const added = addFolder(null, folders, "/srv/data");
    if (!added.ok) throw new Error(added.message);
    const patch = folderPatch(before, added.folders, kept) as { opencode: { permission: { external_directory: object } } };
    expect(patch.opencode.permission.external_directory).toEqual({ "/srv/data/*": "allow", "/srv/ask/*": "ask" });
    expect(updatedMessage(Object.keys(kept).length)).toBe("授权文件夹已更新。 Preserved 1 non-folder permission entry.");
  });

  it.each([
    [0, "授权文件夹已更新。"],
    [2, "授权文件夹已更新。 Preserved 2 non-folder permission entries."],
  ])("message with %i kept entries", (n, text) => {
    expect(updatedMessage(n)).toBe(text);
  });
});
