import { describe, expect, it } from "vitest";
import { checkField, displayNameSchema, folderPathSchema } from "./forms";

describe("typed folder path", () => {
  it.each<[string, string, { ok: true; value: string } | { ok: false; error: string }]>([
    ["absolute path, trimmed", "  /home/me/proj  ", { ok: true, value: "/home/me/proj" }],
    ["home-relative", "~/proj", { ok: true, value: "~/proj" }],
    ["windows drive", "C:\\work\\proj", { ok: true, value: "C:\\work\\proj" }],
    ["empty", "   ", { ok: false, error: "请输入文件夹路径。" }],
    ["relative", "proj", { ok: false, error: "请输入绝对路径，例如 /home/me/project。" }],
    ["NUL byte", "/home/\0x", { ok: false, error: "路径包含无效字符。" }],
  ])("%s", (_n, input, expected) => {
    expect(checkField(folderPathSchema, input)).toEqual(expected);
  });
});

describe("display name", () => {
  it.each<[string, string, boolean]>([
    ["ordinary", "My project", true],
    ["empty means reset", "  ", true],
    ["line break", "a\nb", false],
    ["too long", "x".repeat(121), false],
  ])("%s", (_n, input, ok) => {
    expect(checkField(displayNameSchema, input).ok).toBe(ok);
  });
});
