// Model providers: what the engine lists, and OpenAI-compatible endpoints added to the engine configuration.
import type { Json } from "./folders";

export const OPENAI_COMPATIBLE_NPM = "@ai-sdk/openai-compatible";

export interface EndpointInput {
  id: string;
  name: string;
  baseURL: string;
  models: string[];
}

export type Checked<T> = { ok: true; value: T } | { ok: false; message: string };

export const PROVIDER_ID_RULE = "服务 ID 只能包含小写字母、数字、- 和 _，并以字母或数字开头。";
export const BASE_URL_RULE = "请输入以 http:// 或 https:// 开头的地址。";
export const MODELS_REQUIRED = "请至少填写一个模型 ID。";
export const API_KEY_REQUIRED = "请输入 API 密钥。";

/** A base URL the engine can call: http or https, without query or fragment; trailing slashes dropped. */
export function checkBaseUrl(raw: string): Checked<string> {
  let url: URL;
  try {
    url = new URL(raw.trim());
  } catch {
    return { ok: false, message: BASE_URL_RULE };
  }
  if ((url.protocol !== "http:" && url.protocol !== "https:") || url.search || url.hash || url.username || url.password)
    return { ok: false, message: BASE_URL_RULE };
  return { ok: true, value: url.href.replace(/\/+$/, "") };
}

export function checkProviderId(raw: string): Checked<string> {
  const id = raw.trim();
  return /^[a-z0-9][a-z0-9_-]{0,63}$/.test(id) ? { ok: true, value: id } : { ok: false, message: PROVIDER_ID_RULE };
}

/** Model ids typed one per line or separated by commas; blanks and repeats dropped. */
export function parseModelList(raw: string): string[] {
  const out: string[] = [];
  for (const part of raw.split(/[\n,]+/)) {
    const id = part.trim();
    if (id && !out.includes(id)) out.push(id);
  }
  return out;
}

/** The model ids of an OpenAI-style `/models` answer; anything else gives none. */
export function modelsFromAnswer(answer: unknown): string[] {
  const data = (answer as { data?: unknown } | null)?.data;
  if (!Array.isArray(data)) return [];
  const ids = data.map((m) => (m as { id?: unknown } | null)?.id).filter((id): id is string => typeof id === "string" && id.trim() !== "");
  return [...new Set(ids.map((id) => id.trim()))];
}

/** Where the endpoint lists its models: `{base}/models` (the base usually ends in /v1). */
export function modelsUrl(baseURL: string): string {
  return `${baseURL.replace(/\/+$/, "")}/models`;
}

/**
 * The configuration patch that adds or replaces one OpenAI-compatible provider. The key is not part of it:
 * it goes to the engine's own credential store, so it never lands in the workspace's files.
 */
export function endpointPatch(input: EndpointInput, previous: unknown): Json {
  const models: Json = {};
  for (const id of input.models) models[id] = { name: id };
  // Models the endpoint no longer offers are removed (the server merges patches).
  const before = (previous as { models?: unknown } | null)?.models;
  if (before && typeof before === "object") for (const id of Object.keys(before)) if (!(id in models)) models[id] = null;
  return {
    opencode: {
      provider: {
        [input.id]: {
          npm: OPENAI_COMPATIBLE_NPM,
          name: input.name.trim() || input.id,
          options: { baseURL: input.baseURL },
          models,
        },
      },
    },
  };
}

export function removeEndpointPatch(id: string): Json {
  return { opencode: { provider: { [id]: null } } };
}

/** A key as shown: never more than its last four characters. */
export function maskKey(key: string | null | undefined): string {
  const k = (key ?? "").trim();
  if (!k) return "";
  return k.length <= 8 ? "••••••••" : `••••••••${k.slice(-4)}`;
}

export interface ProviderModel {
  id: string;
  name: string;
}

export interface ProviderRow {
  id: string;
  name: string;
  connected: boolean;
  source: string;
  /** Defined by the workspace's configuration as an OpenAI-compatible endpoint. */
  endpoint: boolean;
  baseURL: string | null;
  models: ProviderModel[];
  maskedKey: string;
}

export interface EngineProvider {
  id: string;
  name?: string;
  source?: string;
  key?: string;
  options?: Record<string, unknown>;
  models?: Record<string, { id?: string; name?: string }>;
}

/** The engine's provider list as rows: connected ones first, each group by name. */
export function providerRows(
  list: { all?: EngineProvider[]; connected?: string[] } | null | undefined,
  configured: unknown,
): ProviderRow[] {
  const connected = new Set(list?.connected ?? []);
  const providers = (configured as { provider?: Record<string, { npm?: unknown }> } | null)?.provider ?? {};
  const rows = (list?.all ?? []).map((p): ProviderRow => {
    const baseURL = typeof p.options?.baseURL === "string" ? p.options.baseURL : null;
    return {
      id: p.id,
      name: p.name?.trim() || p.id,
      connected: connected.has(p.id),
      source: p.source ?? "",
      endpoint: providers[p.id]?.npm === OPENAI_COMPATIBLE_NPM,
      baseURL,
      models: Object.entries(p.models ?? {}).map(([id, m]) => ({ id, name: m?.name?.trim() || id })),
      maskedKey: maskKey(p.key ?? (typeof p.options?.apiKey === "string" ? p.options.apiKey : null)),
    };
  });
  return rows.sort((a, b) => Number(b.connected) - Number(a.connected) || a.name.localeCompare(b.name));
}

/** "provider/model" choices from the connected providers and the configured endpoints. */
export function modelChoices(rows: ProviderRow[]): { value: string; label: string }[] {
  return rows
    .filter((r) => r.connected || r.endpoint)
    .flatMap((r) => r.models.map((m) => ({ value: `${r.id}/${m.id}`, label: `${r.name} · ${m.name}` })));
}
