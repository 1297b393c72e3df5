import { describe, expect, it, vi } from "vitest";
import { matchPaths, walkWorkspace, type ListedNode } from "./fileSearch";

const tree: Record<string, ListedNode[]> = {
  ".": [
    { path: "src", type: "directory" },
    { path: "README.md", type: "file" },
    { path: ".git", type: "directory" },
    { path: "dist", type: "directory", ignored: true },
  ],
  src: [
    { path: "src/app.ts", type: "file" },
    { path: "src/lib", type: "directory" },
  ],
  "src/lib": [{ path: "src/lib/notes.md", type: "file" }],
};

describe("walking the workspace when the engine's search finds nothing", () => {
  it("lists files and folders breadth first, without ignored folders or .git", async () => {
    const list = vi.fn(async (path: string) => tree[path] ?? []);
    expect(await walkWorkspace(list, { folders: 10, entries: 100 })).toEqual([
      "README.md",
      "src/",
      "src/app.ts",
      "src/lib/",
      "src/lib/notes.md",
    ]);
    expect(list.mock.calls.map((c) => c[0])).toEqual([".", "src", "src/lib"]);
  });

  it("stops at its limits and goes on past a folder that cannot be read", async () => {
    const list = async (path: string) => {
      if (path === "src") throw new Error("denied");
      return tree[path] ?? [];
    };
    expect(await walkWorkspace(list, { folders: 10, entries: 100 })).toEqual(["README.md", "src/"]);
    expect(await walkWorkspace(async (p) => tree[p] ?? [], { folders: 1, entries: 100 })).toEqual(["README.md", "src/"]);
    expect(await walkWorkspace(async (p) => tree[p] ?? [], { folders: 10, entries: 3 })).toEqual(["README.md", "src/", "src/app.ts"]);
  });

  it.each([
    ["a query matches anywhere in the path, shorter paths first", "NOTES", ["notes.txt", "docs/notes.md", "docs/old/notes.md"]],
    ["no query keeps every path", "", ["a.ts", "notes.txt", "docs/notes.md", "docs/old/notes.md"]],
  ])("%s", (_name, query, expected) => {
    expect(matchPaths(["docs/old/notes.md", "docs/notes.md", "notes.txt", "a.ts"], query, 10)).toEqual(expected);
  });
});
