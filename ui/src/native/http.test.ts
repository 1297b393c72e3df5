import { afterEach, describe, expect, it, vi } from "vitest";
import type { LanternaBridge, NativeRequest } from "../bridge/types";
import { appFetch } from "./http";

afterEach(() => {
  delete window.__LANTERNA_BRIDGE__;
  vi.unstubAllGlobals();
});

describe("appFetch", () => {
  it("desktop: carries method, URL, headers and body bytes to the native service", async () => {
    let seen: NativeRequest | null = null;
    const bridge: LanternaBridge = {
      invoke: vi.fn(),
      shell: vi.fn(),
      listen: vi.fn(),
      fetch: vi.fn(async (req: NativeRequest) => {
        seen = req;
        return new Response("ok");
      }),
    };
    window.__LANTERNA_BRIDGE__ = bridge;
    const res = await appFetch("http://127.0.0.1:4096/session", {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: "Basic x" },
      body: '{"title":"t"}',
    });
    expect(await res.text()).toBe("ok");
    expect(seen!.method).toBe("POST");
    expect(seen!.url).toBe("http://127.0.0.1:4096/session");
    expect(new Headers(seen!.headers).get("authorization")).toBe("Basic x");
    expect(new TextDecoder().decode(seen!.body!)).toBe('{"title":"t"}');
  });

  it("desktop: an already cancelled request fails with Request cancelled", async () => {
    window.__LANTERNA_BRIDGE__ = { invoke: vi.fn(), shell: vi.fn(), listen: vi.fn(), fetch: vi.fn() };
    const c = new AbortController();
    c.abort();
    await expect(appFetch("http://x/", { signal: c.signal })).rejects.toThrow("Request cancelled");
  });

  it("web preview: the page's own fetch", async () => {
    const own = vi.fn().mockResolvedValue(new Response("web"));
    vi.stubGlobal("fetch", own);
    const res = await appFetch("http://x/");
    expect(await res.text()).toBe("web");
    expect(own).toHaveBeenCalledOnce();
  });
});
