import { describe, expect, it } from "vitest";
import { runsPage } from "./paging";
import { filenameFromDisposition } from "./request";

const runs = (n: number) => Array.from({ length: n }, (_, i) => ({ id: `r${i}` }));

describe("job runs page", () => {
  const asked = { limit: 2, offset: 4 };
  it.each([
    [
      "full answer is taken as it is",
      { runs: runs(1), total: 9, offset: 4, limit: 2, hasMore: true, nextOffset: 6 },
      { total: 9, hasMore: true, nextOffset: 6 },
    ],
    ["full page, nothing said: more exist", { runs: runs(2) }, { total: 7, hasMore: true, nextOffset: 6 }],
    ["short page, nothing said: the end", { runs: runs(1) }, { total: 5, hasMore: false, nextOffset: null }],
    ["hasMore false on a full page wins", { runs: runs(2), hasMore: false }, { total: 6, hasMore: false, nextOffset: null }],
    ["nextOffset null is kept", { runs: runs(2), nextOffset: null }, { hasMore: true, nextOffset: null }],
    ["nextOffset of another type is recomputed", { runs: runs(2), nextOffset: "6" }, { nextOffset: 6 }],
    ["no runs member", { total: 3 }, { runs: [], total: 3, hasMore: false, nextOffset: null }],
    ["empty body", null, { runs: [], total: 4, offset: 4, limit: 2, hasMore: false, nextOffset: null }],
  ])("%s", (_n, answer, expected) => {
    expect(runsPage(answer, asked)).toMatchObject(expected);
  });
});

describe("download file names", () => {
  it.each([
    [`attachment; filename="plain.txt"; filename*=UTF-8''%E6%8A%A5%E5%91%8A.pdf`, "报告.pdf"],
    [`attachment; filename*=utf-8''a%20b.txt; filename="x"`, "a b.txt"],
    [`attachment; filename="with \\"quote\\".txt"`, `with "quote".txt`],
    ["attachment; filename=bare.bin", "bare.bin"],
    [`attachment; filename*=UTF-8''%E0%A4%A; filename="fallback.txt"`, "fallback.txt"],
    ["inline", null],
    [null, null],
  ])("%j gives %j", (header, name) => {
    expect(filenameFromDisposition(header)).toBe(name);
  });
});
