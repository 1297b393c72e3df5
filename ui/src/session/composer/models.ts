import type { ModelOption } from "../contracts";

export const modelRef = (m: Pick<ModelOption, "providerID" | "modelID">) => `${m.providerID}/${m.modelID}`;

export function findModel(models: ModelOption[], ref: string | null): ModelOption | null {
  if (!ref) return null;
  return models.find((m) => modelRef(m) === ref) ?? null;
}

/** Models whose name, id or provider contains the query, grouped by provider label. */
export function groupModels(models: ModelOption[], query: string): { provider: string; models: ModelOption[] }[] {
  const q = query.trim().toLowerCase();
  const groups = new Map<string, ModelOption[]>();
  for (const m of models) {
    const provider = m.providerName || m.providerID;
    if (q && ![m.name, m.modelID, provider].some((v) => v.toLowerCase().includes(q))) continue;
    const list = groups.get(provider) ?? [];
    list.push(m);
    groups.set(provider, list);
  }
  return [...groups].map(([provider, list]) => ({ provider, models: list }));
}

const VARIANT_ORDER = ["none", "minimal", "low", "medium", "high", "xhigh", "max"];
const VARIANT_LABEL: Record<string, string> = {
  none: "Fast",
  minimal: "Quick",
  low: "Light",
  medium: "Balanced",
  high: "Deep",
  xhigh: "Maximum",
  max: "Maximum",
};

export interface ReasoningOption {
  /** null: the provider's default. */
  value: string | null;
  label: string;
}

function variantLabel(variant: string, providerID: string): string {
  if (variant === "high" && providerID === "anthropic") return "Extended";
  return VARIANT_LABEL[variant] ?? variant;
}

/** The reasoning choices of a model; the picker shows only when there is more than one. */
export function reasoningOptions(model: ModelOption | null): ReasoningOption[] {
  const options: ReasoningOption[] = [{ value: null, label: "Provider default" }];
  if (!model) return options;
  const known = VARIANT_ORDER.filter((v) => model.variants.includes(v));
  const others = model.variants.filter((v) => !VARIANT_ORDER.includes(v)).sort();
  for (const v of [...known, ...others]) options.push({ value: v, label: variantLabel(v, model.providerID) });
  return options;
}

/** A new model keeps the chosen variant only when it offers it. */
export function variantAfterModelChange(variant: string | null, next: ModelOption | null): string | null {
  if (!variant || !next) return null;
  return next.variants.includes(variant) ? variant : null;
}
