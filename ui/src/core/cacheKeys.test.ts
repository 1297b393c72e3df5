import { describe, expect, it } from "vitest";
import type { EngineConnection } from "../engine/connection";
import { desktopKeys, engineKeys, tokenHash } from "./cacheKeys";

describe("token hash", () => {
  it.each([
    // Published FNV-1a 32-bit vectors.
    ["a", 0xe40c292c],
    ["foobar", 0xbf9cf968],
    ["  foobar \n", 0xbf9cf968],
  ])("%j", (token, hash) => {
    expect(tokenHash(token)).toBe(hash.toString(36));
  });

  it.each([null, undefined, "", "   "])("no token (%j) is anon", (token) => {
    expect(tokenHash(token)).toBe("anon");
  });

  it("hashes code points, not UTF-16 units", () => {
    // U+1F600 is one code point: a single xor/multiply step from the offset basis.
    const expected = (Math.imul((2166136261 ^ 0x1f600) >>> 0, 16777619) >>> 0).toString(36);
    expect(tokenHash("😀")).toBe(expected);
  });
});

describe("cache keys", () => {
  it("desktop keys", () => {
    expect(desktopKeys).toEqual({
      workspaces: ["desktop", "workspaces"],
      engine: ["desktop", "engine"],
      buildInfo: ["desktop", "build-info"],
      updaterEnvironment: ["desktop", "updater-environment"],
      serverInfo: ["desktop", "server-info"],
    });
  });

  it("engine keys change with workspace, base URL and directory", () => {
    const base: EngineConnection = {
      workspace: { id: "ws_1", name: "a", path: "/a", preset: "starter" },
      baseUrl: "http://127.0.0.1:4096",
      directory: "/a",
      auth: null,
    };
    const variants: EngineConnection[] = [
      { ...base, workspace: { ...base.workspace, id: "ws_2" } },
      { ...base, baseUrl: "http://127.0.0.1:4097" },
      { ...base, directory: "/b" },
    ];
    const key = JSON.stringify(engineKeys.sessions(base));
    expect(engineKeys.sessions(base)[0]).toBe("desktop");
    for (const v of variants) expect(JSON.stringify(engineKeys.sessions(v))).not.toBe(key);
    expect(JSON.stringify(engineKeys.sessions({ ...base, auth: "Basic zzz" }))).toBe(key);
  });
});
