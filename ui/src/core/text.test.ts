import { describe, expect, it, vi } from "vitest";
import { copyText } from "./clipboard";
import { shortenText } from "./text";

describe("shortenText", () => {
  it.each([
    ["a  b\n\tc", 72, "a b c"],
    ["x".repeat(72), 72, "x".repeat(72)],
    ["x".repeat(73), 72, "x".repeat(71) + "…"],
    ["hello world", 5, "hell…"],
  ])("%j at %i", (input, limit, expected) => {
    expect(shortenText(input, limit)).toBe(expected);
  });
});

describe("copyText", () => {
  it("refuses empty text", async () => {
    await expect(copyText("   ")).rejects.toThrow("Nothing to copy.");
  });

  it("uses the clipboard interface with trimmed text", async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    vi.stubGlobal("navigator", { clipboard: { writeText } });
    await copyText("  hi  ");
    expect(writeText).toHaveBeenCalledWith("hi");
    vi.unstubAllGlobals();
  });

  it("falls back to the copy command, which may be refused", async () => {
    vi.stubGlobal("navigator", { clipboard: { writeText: vi.fn().mockRejectedValue(new Error("denied")) } });
    const exec = vi.fn().mockReturnValue(true);
    document.execCommand = exec;
    await copyText("hi");
    expect(exec).toHaveBeenCalledWith("copy");
    exec.mockReturnValue(false);
    await expect(copyText("hi")).rejects.toThrow("Clipboard write was rejected.");
    expect(document.querySelectorAll("textarea")).toHaveLength(0);
    vi.unstubAllGlobals();
  });

  it("without clipboard or document it cannot copy", async () => {
    vi.stubGlobal("navigator", {});
    await expect(copyText("hi", null)).rejects.toThrow("Clipboard is unavailable in this environment.");
    vi.unstubAllGlobals();
  });
});
