import type { Config, Provider } from "@opencode-ai/sdk/v2/client";
import { describe, expect, it } from "vitest";
import type { ChatControls } from "../contracts";
import { chooseRequest, controlsFromMessages, modelOptions, type ProvidersData, type RequestChoice } from "./model";

function provider(id: string, models: Record<string, string[]>, name = id): Provider {
  return {
    id,
    name,
    source: "config",
    env: [],
    options: {},
    models: Object.fromEntries(
      Object.entries(models).map(([m, variants]) => [
        m,
        { id: m, name: m.toUpperCase(), variants: Object.fromEntries(variants.map((v) => [v, {}])) },
      ]),
    ),
  } as unknown as Provider;
}

const zeta = provider("zeta", { z1: [] }, "Zeta");
const alpha = provider("alpha", { a1: [] }, "Alpha");
const anthropic = provider("anthropic", { claude: ["high", "max"] });
const openai = provider("openai", { "gpt-5-codex": ["low", "high", "xhigh", "minimal", "none", "fast"], "gpt-5": ["high"] });
const data = (providers: Provider[], def: Record<string, string> = {}): ProvidersData => ({
  providers,
  default: def,
  connected: null,
});

interface Case {
  name: string;
  controls?: ChatControls;
  config?: Config;
  providers?: ProvidersData;
  agents?: string[];
  remembered?: string[];
  want: Partial<RequestChoice>;
}

const all = data([zeta, anthropic, alpha, openai]);

const cases: Case[] = [
  {
    name: "controls' model wins",
    controls: { modelRef: "zeta/z9" },
    config: { model: "openai/gpt-5" },
    want: { model: { providerID: "zeta", modelID: "z9" } },
  },
  {
    name: "config model split at the first slash",
    config: { model: "openrouter/meta/llama" },
    want: { model: { providerID: "openrouter", modelID: "meta/llama" } },
  },
  {
    name: "provider default naming a model it has",
    providers: data([zeta, anthropic], { zeta: "gone", anthropic: "claude" }),
    want: { model: { providerID: "anthropic", modelID: "claude" } },
  },
  {
    name: "sort order: openai before anthropic before others",
    providers: all,
    want: { model: { providerID: "openai", modelID: "gpt-5-codex" } },
  },
  {
    name: "others in name order after the known ones",
    providers: data([zeta, alpha]),
    want: { model: { providerID: "alpha", modelID: "a1" } },
  },
  { name: "no providers: no model", providers: data([]), want: { model: null, variant: null } },
  {
    name: "a default of a provider without credentials is passed over for a connected one",
    providers: { providers: [zeta, anthropic, alpha], default: { zeta: "z1", alpha: "a1" }, connected: ["alpha"] },
    want: { model: { providerID: "alpha", modelID: "a1" } },
  },
  {
    name: "the first model in provider order comes from connected providers only",
    providers: { providers: [zeta, anthropic, openai], default: {}, connected: ["zeta"] },
    want: { model: { providerID: "zeta", modelID: "z1" } },
  },
  {
    name: "variant lower-cased and kept when offered",
    controls: { modelRef: "anthropic/claude", variant: "HIGH" },
    want: { variant: "high", reasoningEffort: null },
  },
  { name: "variant the model lacks is dropped", controls: { modelRef: "anthropic/claude", variant: "low" }, want: { variant: null } },
  ...["balance", "balanced", "default", "provider-default"].map((v) => ({
    name: `"${v}" means no variant`,
    controls: { modelRef: "anthropic/claude", variant: v },
    want: { variant: null, reasoningEffort: null },
  })),
  {
    name: "codex xhigh: reasoning_effort high, no variant",
    controls: { modelRef: "openai/gpt-5-codex", variant: "xhigh" },
    want: { variant: null, reasoningEffort: "high" },
  },
  {
    name: "codex minimal becomes low",
    controls: { modelRef: "openai/gpt-5-codex", variant: "minimal" },
    want: { variant: null, reasoningEffort: "low" },
  },
  {
    name: "codex none stays a variant",
    controls: { modelRef: "openai/gpt-5-codex", variant: "none" },
    want: { variant: "none", reasoningEffort: null },
  },
  {
    name: "codex with an unknown effort keeps the variant",
    controls: { modelRef: "openai/gpt-5-codex", variant: "fast" },
    want: { variant: "fast", reasoningEffort: null },
  },
  {
    name: "not codex: variant stays",
    controls: { modelRef: "openai/gpt-5", variant: "high" },
    want: { variant: "high", reasoningEffort: null },
  },
  { name: "controls' agent wins", controls: { agent: "plan" }, agents: ["build", "plan"], remembered: ["build"], want: { agent: "plan" } },
  { name: "remembered session agent when it exists", agents: ["build", "plan"], remembered: ["plan", "build"], want: { agent: "plan" } },
  {
    name: "remembered agent gone: the next remembered one",
    agents: ["build", "docs"],
    remembered: ["plan", "docs"],
    want: { agent: "docs" },
  },
  { name: "nothing remembered: first agent", agents: ["build", "plan"], want: { agent: "build" } },
  { name: "no agents: none", agents: [], remembered: ["plan"], want: { agent: null } },
];

describe("choosing agent, model, variant and reasoning effort", () => {
  it.each(cases)("$name", (c) => {
    const choice = chooseRequest({
      controls: c.controls ?? {},
      config: c.config ?? null,
      providers: c.providers ?? all,
      agents: (c.agents ?? []).map((name) => ({ name })),
      remembered: c.remembered ?? [],
    });
    expect(choice).toMatchObject(c.want);
  });
});

describe("model options for the picker", () => {
  it("lists connected providers' models in provider order, with their variants", () => {
    const options = modelOptions({ providers: [zeta, anthropic, openai], default: {}, connected: ["anthropic", "openai"] });
    expect(options.map((o) => `${o.providerID}/${o.modelID}`)).toEqual(["openai/gpt-5-codex", "openai/gpt-5", "anthropic/claude"]);
    expect(options[2]).toEqual({
      providerID: "anthropic",
      providerName: "anthropic",
      modelID: "claude",
      name: "CLAUDE",
      variants: ["high", "max"],
    });
  });

  it("lists every provider when the engine does not say which are connected", () => {
    expect(modelOptions(data([zeta, alpha])).map((o) => o.providerID)).toEqual(["alpha", "zeta"]);
  });
});

describe("controls implied by a session's messages", () => {
  const m = (info: object) => ({ info });
  it.each([
    [
      "latest agent and latest provider+model, from different messages",
      [
        m({ agent: "build", model: { providerID: "a", modelID: "1" } }),
        m({ agent: "plan", providerID: "b", modelID: "2" }),
        m({ agent: "docs" }),
      ],
      { agent: "docs", modelRef: "b/2" },
    ],
    [
      "a provider without a model does not count",
      [m({ providerID: "a", modelID: "1" }), m({ providerID: "b" })],
      { agent: null, modelRef: "a/1" },
    ],
    ["nothing loaded", [], { agent: null, modelRef: null }],
  ])("%s", (_name, messages, want) => {
    expect(controlsFromMessages(messages)).toEqual(want);
  });
});
