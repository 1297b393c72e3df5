import { describe, expect, it, vi } from "vitest";
import { AdminServiceError, createAdminClient, type AdminClient } from "./adminClient";

const ADMIN = "https://admin.example.test";

function setup(status = 200, body: unknown = { items: [{ id: "s1" }] }, token: string | null = "tok") {
  let now = 0;
  let current = token;
  const fetch = vi.fn(async () => new Response(JSON.stringify(body), { status }));
  const client = createAdminClient({ origin: ADMIN, getToken: () => current, fetch, now: () => now });
  return {
    client,
    fetch,
    advance: (ms: number) => void (now += ms),
    setToken: (t: string | null) => void (current = t),
  };
}

type Call = (c: AdminClient) => Promise<unknown>;
const skills: Call = (c) => c.skillMarket();
const files: Call = (c) => c.skillFiles("s 1");
const install: Call = (c) => c.recordInstall("s1");
const mcp: Call = (c) => c.mcpPresets();
const scheduler: Call = (c) => c.scheduleTemplates();

describe("admin service client", () => {
  it("sends the account token and turns off the page's cache", async () => {
    const { client, fetch } = setup(200, { slug: "s", files: [{ path: "SKILL.md", content: "x" }] });
    await expect(client.skillFiles("s 1")).resolves.toEqual({ slug: "s", files: [{ path: "SKILL.md", content: "x" }] });
    expect(fetch).toHaveBeenCalledWith(`${ADMIN}/api/open/skills/s%201/files`, {
      method: "GET",
      cache: "no-store",
      headers: { Accept: "application/json", Authorization: "Bearer tok" },
    });
  });

  it.each([
    ["skill market, signed out", skills, 200, null, "Sign in to access the Admin skill market."],
    ["skill market, 401", skills, 401, "tok", "Sign in to access the Admin skill market."],
    ["skill market, 500", skills, 500, "tok", "Admin skill market request failed (500)."],
    ["skill files, 403", files, 403, "tok", "Admin skill market request failed (403)."],
    ["install record, 401", install, 401, "tok", "Sign in to access the Admin skill market."],
    ["schedule templates, signed out", scheduler, 200, null, "Sign in to load Admin scheduler templates."],
    ["schedule templates, 401", scheduler, 401, "tok", "Sign in to load Admin scheduler templates."],
    ["schedule templates, 502", scheduler, 502, "tok", "Failed to load Admin scheduler templates (502)."],
    ["MCP presets, 500", mcp, 500, "tok", "Failed to load Admin MCP presets (500)."],
  ] as const)("%s", async (_name, call, status, token, message) => {
    const { client, fetch } = setup(status, {}, token);
    const error = await call(client).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(AdminServiceError);
    expect((error as Error).message).toBe(message);
    if (!token) expect(fetch).not.toHaveBeenCalled();
  });

  it("an answer of the wrong shape fails like a failed request, not with a crash", async () => {
    const { client } = setup(200, { items: "x" });
    await expect(client.skillMarket()).rejects.toThrow("Admin skill market request failed (200).");
  });

  it.each([
    ["skill market", skills],
    ["MCP presets", mcp],
    ["schedule templates", scheduler],
  ])("%s are kept for 60 s, per account", async (_name, call) => {
    const { client, fetch, advance, setToken } = setup();
    await expect(call(client)).resolves.toEqual([{ id: "s1" }]);
    advance(59_999);
    await call(client);
    expect(fetch).toHaveBeenCalledTimes(1);
    setToken("other");
    await call(client);
    expect(fetch).toHaveBeenCalledTimes(2);
    advance(1);
    setToken("tok");
    await call(client);
    expect(fetch).toHaveBeenCalledTimes(3);
  });

  it("a failure is not cached", async () => {
    const { client, fetch } = setup(500, {});
    await client.skillMarket().catch(() => {});
    await client.skillMarket().catch(() => {});
    expect(fetch).toHaveBeenCalledTimes(2);
  });
});
