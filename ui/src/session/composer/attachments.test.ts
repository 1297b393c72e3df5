import { describe, expect, it, vi } from "vitest";
import {
  estimateEncodedSize,
  inboxTarget,
  looksLikeLocalPath,
  markdownLink,
  withFileLinks,
  oversizeMessage,
  prepareImage,
  scaledSize,
  sortFiles,
} from "./attachments";
import { linkFiles, type InboxUploader } from "./inbox";

const file = (name: string, type: string, size: number) => new File([new Uint8Array(size)], name, { type, lastModified: 5 });

describe("image preparation", () => {
  it.each([
    ["large PNG, smaller JPEG: replaced and renamed", "shot.png", "image/png", 2_000_000, 600_000, "shot.jpg", 600_000],
    ["large PNG, larger JPEG: kept", "shot.png", "image/png", 2_000_000, 2_500_000, "shot.png", 2_000_000],
    ["large GIF: never re-encoded", "anim.gif", "image/gif", 2_000_000, 10, "anim.gif", 2_000_000],
    ["small PNG: kept", "small.png", "image/png", 1_500_000, 10, "small.png", 1_500_000],
  ])("%s", async (_, name, type, size, encodedSize, outName, outSize) => {
    const encode = vi.fn(async () => new Blob([new Uint8Array(encodedSize)], { type: "image/jpeg" }));
    const out = await prepareImage(file(name, type, size), encode);
    expect([out.name, out.size]).toEqual([outName, outSize]);
    if (outName.endsWith(".jpg")) {
      expect(out.type).toBe("image/jpeg");
      expect(encode).toHaveBeenCalledWith(expect.any(File), 2048, 0.82);
    }
  });

  it("keeps the source when the encoder fails", async () => {
    const out = await prepareImage(file("a.webp", "image/webp", 2_000_000), async () => {
      throw new Error("decode");
    });
    expect(out.name).toBe("a.webp");
  });

  it("scales the longer side to 2048", () => {
    expect([scaledSize(4096, 1024), scaledSize(1000, 3000), scaledSize(800, 600)]).toEqual([
      { width: 2048, height: 512 },
      { width: 683, height: 2048 },
      { width: 800, height: 600 },
    ]);
  });
});

describe("encoded size limit", () => {
  it("estimates the data URL length with 512 bytes of room", () => {
    expect(estimateEncodedSize("image/png", 3)).toBe("data:image/png;base64,".length + 4 + 512);
  });

  it("sorts files into attached, too large and inbox-bound", () => {
    // The largest size under 8 MiB once encoded, and one byte-triple more.
    const fits = Math.floor((8388608 - 512 - "data:application/pdf;base64,".length) / 4) * 3;
    const sorted = sortFiles([
      file("a.pdf", "application/pdf", fits),
      file("b.pdf", "application/pdf", fits + 3),
      file("c.zip", "application/zip", 10),
    ]);
    expect([sorted.attach, sorted.oversize, sorted.other].map((l) => l.map((f) => f.name))).toEqual([["a.pdf"], ["b.pdf"], ["c.zip"]]);
    expect(oversizeMessage(["b.pdf"])).toBe("b.pdf 编码后超过 8MB 附件限制。");
    expect(oversizeMessage(["a", "b"])).toBe("2 个文件编码后超过 8MB 附件限制。");
  });
});

describe("shared inbox links", () => {
  it.each([
    ["report.zip", ".opencode/quillion/inbox/report.zip"],
    ["./sub\\dir\\x.zip", ".opencode/quillion/inbox/sub/dir/x.zip"],
    ["/.opencode/quillion/inbox/a.bin", ".opencode/quillion/inbox/a.bin"],
  ])("normalises %s", (stored, target) => expect(inboxTarget(stored)).toBe(target));

  it.each([
    ["brackets and backslashes in the text", "a[1]\\b.zip", "t", "[a\\[1\\]\\\\b.zip](t)"],
    [
      "a blank and parentheses in the target",
      "notes (1).txt",
      ".opencode/quillion/inbox/notes (1).txt",
      "[notes (1).txt](<.opencode/quillion/inbox/notes (1).txt>)",
    ],
    ["angle brackets and a line break in the target", "x", "a <b>\nc", "[x](<a %3Cb%3E%0Ac>)"],
  ])("escapes %s", (_name, text, target, link) => expect(markdownLink(text, target)).toBe(link));

  it("sends linked files on lines of their own after the text", () => {
    expect(withFileLinks("see these", ["[a](x)", "[b](y)"])).toBe("see these\n[a](x)\n[b](y)");
    expect(withFileLinks("", ["[a](x)"])).toBe("[a](x)");
    expect(withFileLinks("only text", [])).toBe("only text");
  });
});

describe("local path detection", () => {
  it.each([
    ["file:///Users/me/a.txt", true],
    ["C:\\Users\\me\\a.txt", true],
    ["\\\\server\\share\\a", true],
    ["/home/me/notes.md", true],
    ["look at /tmp/x", true],
    ["/usr/lib/x", false],
    ["/homeless/x", false],
    ["https://example.com/home/x", false],
    ["src/home/x", false],
  ])("%s → %s", (text, expected) => expect(looksLikeLocalPath(text)).toBe(expected));
});

const failing = (): Promise<{ path: string }> => Promise.reject(new Error("down"));

describe("linking files through the shared inbox", () => {
  const zip = file("a[1].zip", "application/zip", 3);
  const shown = (r: { files: { name: string; link: string }[]; warning: string | null }) => ({
    files: r.files.map(({ name, link }) => ({ name, link })),
    warning: r.warning,
  });

  it("links the stored paths after uploading", async () => {
    const upload = vi.fn(async () => ({ path: "./a[1].zip" }));
    expect(shown(await linkFiles([zip], upload, () => "blob:x"))).toEqual({
      files: [{ name: "a[1].zip", link: "[a\\[1\\].zip](.opencode/quillion/inbox/a[1].zip)" }],
      warning: null,
    });
  });

  it("names and links the file the inbox wrote when it renamed it", async () => {
    const notes = file("notes.txt", "text/plain", 5);
    const upload = vi.fn(async () => ({ path: ".opencode/quillion/inbox/notes (1).txt" }));
    expect(shown(await linkFiles([notes], upload, () => null)).files).toEqual([
      { name: "notes (1).txt", link: "[notes (1).txt](<.opencode/quillion/inbox/notes (1).txt>)" },
    ]);
  });

  const blob = () => "blob:x";
  const nothing = () => null;
  it.each<[string, InboxUploader | null, (f: File) => string | null, string[], string]>([
    ["no server", null, blob, ["[a\\[1\\].zip](blob:x)"], "已为不支持的文件插入链接。"],
    ["upload fails", failing, blob, ["[a\\[1\\].zip](blob:x)"], "无法上传到共享收件箱，已改为插入本地文件链接。"],
    ["nothing to link", null, nothing, [], "不支持的附件类型。"],
  ])("falls back to local links: %s", async (_, upload, localUrl, links, warning) => {
    const result = shown(await linkFiles([zip], upload, localUrl));
    expect({ links: result.files.map((f) => f.link), warning: result.warning }).toEqual({ links, warning });
  });
});
