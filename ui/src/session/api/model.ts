import type { Agent, Config, Provider } from "@opencode-ai/sdk/v2/client";
import type { ChatControls, ModelOption } from "../contracts";

/** The providers answer in one shape, whichever call produced it. */
export interface ProvidersData {
  providers: Provider[];
  /** Provider id to its default model id. */
  default: Record<string, string>;
  /** Providers that have credentials; null when the engine did not say. */
  connected: string[] | null;
}

export type ReasoningEffort = "low" | "medium" | "high";

export interface ModelRef {
  providerID: string;
  modelID: string;
}

export interface RequestChoice {
  agent: string | null;
  model: ModelRef | null;
  variant: string | null;
  reasoningEffort: ReasoningEffort | null;
}

const PROVIDER_ORDER = ["opencode", "openai", "anthropic"];
const NO_VARIANT = new Set(["balance", "balanced", "default", "provider-default"]);
const EFFORT: Record<string, ReasoningEffort> = {
  minimal: "low",
  low: "low",
  medium: "medium",
  high: "high",
  xhigh: "high",
  max: "high",
};

/** "provider/model", split at the first slash; null when either half is missing. */
export function splitModelRef(ref: string | null | undefined): ModelRef | null {
  const text = ref?.trim() ?? "";
  const slash = text.indexOf("/");
  if (slash <= 0 || slash === text.length - 1) return null;
  return { providerID: text.slice(0, slash), modelID: text.slice(slash + 1) };
}

export const modelRefText = (m: ModelRef) => `${m.providerID}/${m.modelID}`;

/** Known providers first in a fixed order, the rest by name. */
export function sortProviders(providers: readonly Provider[]): Provider[] {
  const rank = (p: Provider) => {
    const i = PROVIDER_ORDER.indexOf(p.id);
    return i < 0 ? PROVIDER_ORDER.length : i;
  };
  return [...providers].sort((a, b) => rank(a) - rank(b) || (a.name || a.id).localeCompare(b.name || b.id));
}

function chooseModel(controls: ChatControls, config: Config | null, data: ProvidersData): ModelRef | null {
  const given = splitModelRef(controls.modelRef) ?? splitModelRef(config?.model);
  if (given) return given;
  // The engine lists every provider it knows; a model of one without credentials would only fail the send.
  const connected = data.connected && data.connected.length > 0 ? new Set(data.connected) : null;
  const usable = connected ? data.providers.filter((p) => connected.has(p.id)) : data.providers;
  for (const p of usable) {
    const id = data.default[p.id];
    if (id && p.models?.[id]) return { providerID: p.id, modelID: id };
  }
  for (const p of sortProviders(usable)) {
    const first = Object.keys(p.models ?? {})[0];
    if (first) return { providerID: p.id, modelID: first };
  }
  return null;
}

function chooseVariant(controls: ChatControls, model: ModelRef | null, data: ProvidersData): string | null {
  const wanted = controls.variant?.trim().toLowerCase() ?? "";
  if (!wanted || NO_VARIANT.has(wanted) || !model) return null;
  const info = data.providers.find((p) => p.id === model.providerID)?.models?.[model.modelID];
  return info?.variants && Object.hasOwn(info.variants, wanted) ? wanted : null;
}

export interface ChoiceInput {
  controls: ChatControls;
  config: Config | null;
  providers: ProvidersData;
  agents: readonly Pick<Agent, "name">[];
  /** Agents remembered for the session, then for the workspace. */
  remembered: readonly string[];
}

/** Agent, model, variant and reasoning effort for one request. */
export function chooseRequest(input: ChoiceInput): RequestChoice {
  const model = chooseModel(input.controls, input.config, input.providers);
  let variant = chooseVariant(input.controls, model, input.providers);
  let reasoningEffort: ReasoningEffort | null = null;
  if (model && variant && variant !== "none" && /codex/i.test(model.modelID) && EFFORT[variant]) {
    reasoningEffort = EFFORT[variant];
    variant = null;
  }
  const names = new Set(input.agents.map((a) => a.name));
  const agent = input.controls.agent?.trim() || input.remembered.find((name) => names.has(name)) || input.agents[0]?.name || null;
  return { agent, model, variant, reasoningEffort };
}

/** Every model of the usable providers, for the model picker. */
export function modelOptions(data: ProvidersData): ModelOption[] {
  const connected = data.connected && data.connected.length > 0 ? new Set(data.connected) : null;
  const out: ModelOption[] = [];
  for (const p of sortProviders(data.providers)) {
    if (connected && !connected.has(p.id)) continue;
    for (const [id, m] of Object.entries(p.models ?? {})) {
      out.push({
        providerID: p.id,
        providerName: p.name || p.id,
        modelID: id,
        name: m?.name || id,
        variants: Object.keys(m?.variants ?? {}),
      });
    }
  }
  return out;
}

/** Controls a session's messages imply: the latest agent, and the latest provider and model named together. */
export function controlsFromMessages(messages: readonly { info: object }[]): ChatControls {
  let agent: string | null = null;
  let modelRef: string | null = null;
  for (let i = messages.length - 1; i >= 0 && (agent === null || modelRef === null); i--) {
    const info = messages[i].info as {
      agent?: unknown;
      providerID?: unknown;
      modelID?: unknown;
      model?: { providerID?: unknown; modelID?: unknown };
    };
    if (agent === null && typeof info.agent === "string" && info.agent) agent = info.agent;
    const providerID = info.providerID ?? info.model?.providerID;
    const modelID = info.modelID ?? info.model?.modelID;
    if (modelRef === null && typeof providerID === "string" && providerID && typeof modelID === "string" && modelID) {
      modelRef = `${providerID}/${modelID}`;
    }
  }
  return { agent, modelRef };
}
