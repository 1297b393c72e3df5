import { describe, expect, it, vi } from "vitest";
import { downloadName, filePartLocalPath, isImageFile, isLocalPathText, localPathCandidates, openLocalReference } from "./localRefs";

describe("local path recognition", () => {
  it.each([
    ["/Users/me/a.ts", true],
    ["~/notes.md", true],
    ["C:\\work\\a.txt", true],
    ["d:/work/a.txt", true],
    ["\\\\server\\share\\f", true],
    ["'/etc/hosts'", true],
    ["/repo/src/app.ts:12:3", true],
    ["/repo/app.ts?x=1#frag", true],
    ["src/app.ts", false],
    ["npm test", false],
    ["https://example.com/a", false],
    ["~notes", false],
  ])("%s → %s", (text, expected) => {
    expect(isLocalPathText(text)).toBe(expected);
  });

  it.each([
    [{ url: "file:///home/me/a%20b.txt", source: undefined }, "/home/me/a b.txt"],
    [{ url: "data:text/plain;base64,AA", source: undefined }, null],
    [{ url: "https://x/y", source: undefined }, null],
    [{ url: "blob:abc", source: undefined }, null],
    [{ url: "report.md", source: undefined }, "report.md"],
    [{ url: "data:x", source: { type: "file", path: "src/a.ts" } }, "src/a.ts"],
    [{ url: "data:x", source: { type: "symbol", path: "src/b.ts" } }, "src/b.ts"],
  ])("file part %j refers to %s", (p, expected) => {
    expect(filePartLocalPath(p as never)).toBe(expected);
  });
});

describe("paths tried when opening", () => {
  it.each([
    ["/abs/a.txt", "/w", ["/abs/a.txt"]],
    ["report.md", "/w", ["/w/report.md", "/w/.opencode/quillion/outbox/report.md"]],
    ["outbox/r.md", "/w/", ["/w/outbox/r.md", "/w/.opencode/quillion/outbox/r.md"]],
    ["quillion/outbox/r.md", "/w", ["/w/quillion/outbox/r.md", "/w/.opencode/quillion/outbox/r.md"]],
    [".opencode/x.md", "/w", ["/w/.opencode/x.md"]],
    ["src/a.ts:10", "/w", ["/w/src/a.ts", "/w/.opencode/quillion/outbox/src/a.ts"]],
    ["report.md", null, []],
  ])("%s under %s", (path, root, expected) => {
    expect(localPathCandidates(path, root)).toEqual(expected);
  });

  it("opens the first path that opens, and says why when none does", async () => {
    const notify = vi.fn();
    const open = vi.fn(async (p: string) => {
      if (!p.includes("outbox")) throw new Error("missing");
    });
    expect(await openLocalReference("r.md", "/w", { desktop: true, open, notify })).toBe(true);
    expect(open.mock.calls.map((c) => c[0])).toEqual(["/w/r.md", "/w/.opencode/quillion/outbox/r.md"]);
    expect(notify).not.toHaveBeenCalled();

    const failing = vi.fn(async () => {
      throw new Error("no");
    });
    expect(await openLocalReference("r.md", "/w", { desktop: true, open: failing, notify })).toBe(false);
    expect(notify).toHaveBeenLastCalledWith("打开文件失败。");
    await openLocalReference("r.md", null, { desktop: true, open, notify });
    expect(notify).toHaveBeenLastCalledWith("此消息的本地文件路径不可用。");
    await openLocalReference("/a", "/w", { desktop: false, open, notify });
    expect(notify).toHaveBeenLastCalledWith("只能在桌面端打开本地路径");
  });
});

describe("files shown as images", () => {
  it.each([
    [{ mime: "image/png", url: "x", filename: "" }, true],
    [{ mime: "application/octet-stream", url: "data:image/gif;base64,AA", filename: "" }, true],
    [{ mime: "", url: "https://x/y/photo.JPEG?size=2", filename: "" }, true],
    [{ mime: "", url: "blob:1", filename: "shot.webp" }, true],
    [{ mime: "text/plain", url: "data:text/plain,x", filename: "a.txt" }, false],
  ])("%j → %s", (p, expected) => {
    expect(isImageFile(p)).toBe(expected);
  });

  it.each([
    ["https://x.com/img/cat.png?x=1", "t", "cat.png"],
    ["data:image/png;base64,AA", "Shot", "Shot.png"],
    ["https://x.com/a%20b.gif", "t", "a b.gif"],
  ])("%s saves as %s", (url, title, name) => {
    expect(downloadName(url, title)).toBe(name);
  });
});
