import { describe, expect, it } from "vitest";
import {
  buildAccountConfig,
  DEFAULT_SERVICE_ORIGIN,
  readAccountConfig,
  setAccountOriginOverride,
  validateOrigin,
  withAccountOrigin,
} from "./config";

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

describe("account origin moved by the native side", () => {
  const together = { accountOrigin: "http://127.0.0.1:47600", adminOrigin: "http://127.0.0.1:47600" };
  const apart = { accountOrigin: "http://127.0.0.1:47600", adminOrigin: "https://admin.example.test" };

  it.each([
    [together, "http://127.0.0.1:5123/", { accountOrigin: "http://127.0.0.1:5123", adminOrigin: "http://127.0.0.1:5123" }],
    [apart, "http://127.0.0.1:5123", { accountOrigin: "http://127.0.0.1:5123", adminOrigin: "https://admin.example.test" }],
  ])("%j moved to %s", (build, value, expected) => {
    expect(withAccountOrigin(build, value)).toEqual(expected);
  });

  it.each([
    [together, "ftp://127.0.0.1:5123", "桌面端认证配置错误：LANTERNA_ACCOUNT_ORIGIN must use http or https"],
    [together, "http://127.0.0.1:5123/x", "桌面端认证配置错误：LANTERNA_ACCOUNT_ORIGIN must be an origin only"],
    [{ ...apart, adminOrigin: "http://localhost:9" }, "http://127.0.0.1:5123", /same way/],
  ])("%j refuses %s", (build, value, message) => {
    expect(() => withAccountOrigin(build, value)).toThrow(message);
  });

  it("applies to the start-up configuration; blank and non-text values keep the build's", () => {
    setAccountOriginOverride("http://127.0.0.1:5123");
    expect(buildAccountConfig().config?.accountOrigin).toBe("http://127.0.0.1:5123");
    setAccountOriginOverride("javascript:alert(1)");
    expect(buildAccountConfig().config).toBeNull();
    expect(buildAccountConfig().error?.message).toMatch(/LANTERNA_ACCOUNT_ORIGIN must use http or https/);
    for (const value of [null, " ", 42]) {
      setAccountOriginOverride(value);
      expect(buildAccountConfig().config?.accountOrigin).toBe(readAccountConfig(import.meta.env).accountOrigin);
    }
  });
});
