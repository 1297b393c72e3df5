import * as z from "zod/mini";

import type { FetchFn } from "../bridge/types";

export const ADMIN_CACHE_MS = 60_000;
export const SKILLS_SIGN_IN = "Sign in to access the Admin skill market.";
export const SCHEDULER_SIGN_IN = "Sign in to load Admin scheduler templates.";
export const MCP_SIGN_IN = "Sign in to load Admin MCP presets.";

export class AdminServiceError extends Error {
  readonly status: number;
  constructor(status: number, message: string) {
    super(message);
    this.name = "AdminServiceError";
    this.status = status;
  }
}

const NO_BODY = z.unknown();
const items = z.looseObject({ items: z.array(z.unknown()) });
const skillFiles = z.looseObject({
  slug: z.string(),
  files: z.array(z.looseObject({ path: z.string(), content: z.string() })),
});
export type SkillFiles = z.infer<typeof skillFiles>;

interface Texts {
  signIn: string;
  failed: (status: number) => string;
}

const SKILLS: Texts = { signIn: SKILLS_SIGN_IN, failed: (s) => `Admin skill market request failed (${s}).` };
const SCHEDULER: Texts = { signIn: SCHEDULER_SIGN_IN, failed: (s) => `Failed to load Admin scheduler templates (${s}).` };
const MCP: Texts = { signIn: MCP_SIGN_IN, failed: (s) => `Failed to load Admin MCP presets (${s}).` };

export interface AdminClientOptions {
  origin: string | null;
  /** The account token, only while the account is signed in. */
  getToken: () => string | null;
  fetch?: FetchFn;
  now?: () => number;
}

export type AdminClient = ReturnType<typeof createAdminClient>;

/** The hosted admin service (skill market, MCP presets, schedule templates), on the page's own fetch. */
export function createAdminClient(options: AdminClientOptions) {
  const doFetch: FetchFn = options.fetch ?? ((input, init) => globalThis.fetch(input, init));
  const now = options.now ?? Date.now;
  const cache = new Map<string, { at: number; value: unknown[] }>();

  async function request<S extends z.ZodMiniType>(
    path: string,
    schema: S,
    texts: Texts,
    method: "GET" | "POST" = "GET",
  ): Promise<z.infer<S>> {
    const token = options.getToken()?.trim();
    if (!options.origin || !token) throw new AdminServiceError(401, texts.signIn);
    const response = await doFetch(options.origin + path, {
      method,
      cache: "no-store",
      headers: { Accept: "application/json", Authorization: `Bearer ${token}` },
    });
    if (response.status === 401) throw new AdminServiceError(401, texts.signIn);
    if (!response.ok) throw new AdminServiceError(response.status, texts.failed(response.status));
    if ((schema as unknown) === NO_BODY) return undefined as z.infer<S>;
    const parsed = schema.safeParse(await response.json().catch(() => undefined));
    if (!parsed.success) throw new AdminServiceError(response.status, texts.failed(response.status));
    return parsed.data;
  }

  async function cachedItems(path: string, texts: Texts): Promise<unknown[]> {
    const token = options.getToken()?.trim() ?? "";
    // Another account must never see the previous one's answer.
    const key = `${token}\n${path}`;
    const hit = cache.get(key);
    if (hit && now() - hit.at < ADMIN_CACHE_MS) return hit.value;
    const value = (await request(path, items, texts)).items;
    cache.set(key, { at: now(), value });
    return value;
  }

  return {
    skillMarket: () => cachedItems("/api/open/skills", SKILLS),
    skillFiles: (id: string) => request(`/api/open/skills/${encodeURIComponent(id)}/files`, skillFiles, SKILLS),
    recordInstall: async (id: string) => {
      await request(`/api/open/skills/${encodeURIComponent(id)}/install`, NO_BODY, SKILLS, "POST");
    },
    mcpPresets: () => cachedItems("/api/open/workspace-sync/mcp", MCP),
    scheduleTemplates: () => cachedItems("/api/open/scheduler", SCHEDULER),
    clearCache: () => cache.clear(),
  };
}
