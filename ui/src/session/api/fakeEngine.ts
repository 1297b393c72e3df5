// An in-process stand-in for the engine's HTTP API, for tests: it replaces the page's fetch,
// records every request and answers from per-route handlers.
import { vi } from "vitest";

export interface SeenRequest {
  method: string;
  path: string;
  query: URLSearchParams;
  headers: Headers;
  body: unknown;
}

export type Handler = (req: SeenRequest, params: string[]) => unknown;

export const noContent = () => new Response(null, { status: 204 });
export const errorAnswer = (status: number, body: unknown) =>
  new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json" } });

function json(body: unknown): Response {
  return new Response(JSON.stringify(body), { status: 200, headers: { "content-type": "application/json" } });
}

const defaults: Record<string, Handler> = {
  "POST /session": () => ({ id: "ses_new", title: "New", time: { created: 1, updated: 1 } }),
  "GET /session": () => [],
  "PATCH /session/*": (_r, [id]) => ({ id }),
  "DELETE /session/*": () => true,
  "GET /session/*/message": () => [],
  "GET /session/*/todo": () => [],
  "POST /session/*/prompt_async": noContent,
  "POST /session/*/command": () => ({}),
  "POST /session/*/summarize": () => true,
  "POST /session/*/abort": () => true,
  "GET /config": () => ({}),
  "GET /provider": () => ({ all: [], default: {}, connected: [] }),
  "GET /config/providers": () => ({ providers: [], default: {} }),
  "GET /agent": () => [{ name: "build", mode: "primary" }],
  "GET /command": () => [],
  "GET /permission": () => [],
  "GET /question": () => [],
  "POST /permission/*/reply": () => true,
  "POST /question/*/reply": () => true,
  "POST /question/*/reject": () => true,
  "GET /find/file": () => [],
  "GET /skill": () => [],
  "GET /mcp": () => ({}),
};

function match(pattern: string, method: string, path: string): string[] | null {
  const [m, p] = pattern.split(" ");
  if (m !== method) return null;
  const want = p.split("/");
  const got = path.split("/");
  if (want.length !== got.length) return null;
  const params: string[] = [];
  for (let i = 0; i < want.length; i++) {
    if (want[i] === "*") params.push(decodeURIComponent(got[i]));
    else if (want[i] !== got[i]) return null;
  }
  return params;
}

export function fakeEngine(routes: Record<string, Handler> = {}) {
  const seen: SeenRequest[] = [];
  const table = { ...defaults, ...routes };
  const fetchFn = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    const request = new Request(input, init);
    const url = new URL(request.url);
    const text = request.method === "GET" || request.method === "HEAD" ? "" : await request.text();
    let body: unknown;
    try {
      body = text ? JSON.parse(text) : undefined;
    } catch {
      body = text;
    }
    const req: SeenRequest = { method: request.method, path: url.pathname, query: url.searchParams, headers: request.headers, body };
    seen.push(req);
    for (const [pattern, handler] of Object.entries(table)) {
      const params = match(pattern, req.method, req.path);
      if (!params) continue;
      const answer = await handler(req, params);
      return answer instanceof Response ? answer : json(answer);
    }
    return errorAnswer(404, { name: "NotFound", data: { message: `no route ${req.method} ${req.path}` } });
  });
  vi.stubGlobal("fetch", fetchFn);
  return {
    seen,
    /** "METHOD /path" of every request, in order. */
    calls: () => seen.map((r) => `${r.method} ${r.path}`),
    find: (method: string, path: string) => seen.filter((r) => r.method === method && r.path === path),
  };
}
