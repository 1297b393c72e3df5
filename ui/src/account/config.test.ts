import { describe, expect, it } from "vitest";
import { DEFAULT_SERVICE_ORIGIN, readAccountConfig, validateOrigin } from "./config";

const SCHEME = "桌面端认证配置错误：VITE_ACCOUNT_ORIGIN must use http or https";
const ORIGIN_ONLY = "桌面端认证配置错误：VITE_ACCOUNT_ORIGIN must be an origin only, without path, query, or hash";

describe("service origin validation", () => {
  it.each([
    ["http://127.0.0.1:47600", "http://127.0.0.1:47600"],
    ["https://account.example.test", "https://account.example.test"],
    ["  https://account.example.test/  ", "https://account.example.test"],
    ["HTTPS://Account.Example.Test:443", "https://account.example.test"],
  ])("accepts %j as %s", (value, origin) => {
    expect(validateOrigin("VITE_ACCOUNT_ORIGIN", value)).toBe(origin);
  });

  it.each([
    ["ftp://example.test", SCHEME],
    ["lanterna://auth", SCHEME],
    ["example.test", SCHEME],
    ["", SCHEME],
    ["https://example.test/api", ORIGIN_ONLY],
    ["https://example.test//", ORIGIN_ONLY],
    ["https://example.test/?x=1", ORIGIN_ONLY],
    ["https://example.test?", ORIGIN_ONLY],
    ["https://example.test#top", ORIGIN_ONLY],
    ["https://user:pw@example.test", ORIGIN_ONLY],
  ])("refuses %j", (value, message) => {
    expect(() => validateOrigin("VITE_ACCOUNT_ORIGIN", value)).toThrow(message);
  });
});

describe("build configuration", () => {
  it("falls back to the local default for unset or blank values", () => {
    expect(readAccountConfig({})).toEqual({ accountOrigin: DEFAULT_SERVICE_ORIGIN, adminOrigin: DEFAULT_SERVICE_ORIGIN });
    expect(readAccountConfig({ VITE_ACCOUNT_ORIGIN: " ", VITE_ADMIN_ORIGIN: "https://admin.example.test" })).toEqual({
      accountOrigin: DEFAULT_SERVICE_ORIGIN,
      adminOrigin: "https://admin.example.test",
    });
  });

  it("names the admin setting in its own errors", () => {
    expect(() => readAccountConfig({ VITE_ADMIN_ORIGIN: "https://admin.example.test/x" })).toThrow(
      "桌面端认证配置错误：VITE_ADMIN_ORIGIN must be an origin only, without path, query, or hash",
    );
  });

  it.each([
    ["http://localhost:1", "http://127.0.0.1:2", true],
    ["http://127.0.0.1:1", "http://localhost:2", true],
    ["http://localhost:1", "http://localhost:2", false],
    ["http://127.0.0.1:1", "https://admin.example.test", false],
  ])("loopback spellings %s + %s mixed: %s", (account, admin, mixed) => {
    const read = () => readAccountConfig({ VITE_ACCOUNT_ORIGIN: account, VITE_ADMIN_ORIGIN: admin });
    if (mixed) expect(read).toThrow(/^桌面端认证配置错误：.*same way/);
    else expect(read).not.toThrow();
  });
});
