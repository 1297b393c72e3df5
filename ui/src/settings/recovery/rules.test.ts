import { describe, expect, it } from "vitest";
import { cacheRepairSummary, installLog, installOutcome } from "./rules";

describe("cache repair summary", () => {
  it.each([
    [{ removed: ["a", "b"], missing: ["c"], errors: ["d: busy"] }, "已删除 2 项，缺失 1 项，错误 1 项。"],
    [{ removed: ["a"], missing: ["b", "c"], errors: [] }, "已删除 1 项，缺失 2 项。"],
    [{ removed: [], missing: [], errors: [] }, "已删除 0 项，缺失 0 项。"],
  ])("%j", (result, text) => {
    expect(cacheRepairSummary(result)).toBe(text);
  });
});

describe("engine install outcome", () => {
  it.each([
    [{ ok: true, status: 0, stdout: "added 2 packages", stderr: "warn" }, true, "OpenCode 安装已完成。"],
    [{ ok: false, status: 1, stdout: "", stderr: "npm error 404 not found\n" }, false, "npm error 404 not found"],
    [{ ok: false, status: 1, stdout: "x", stderr: "   " }, false, "OpenCode 安装失败。"],
    [{ ok: false, status: 1 }, false, "OpenCode 安装失败。"],
  ])("%j", (result, ok, text) => {
    expect(installOutcome(result)).toEqual({ ok, text });
  });

  it("keeps both streams of a host that did not stream them", () => {
    expect(installLog({ ok: false, status: 1, stdout: "step 1\n", stderr: "broke\n" })).toBe("step 1\nbroke");
    expect(installLog({ ok: true, status: 0 })).toBe("");
  });
});
