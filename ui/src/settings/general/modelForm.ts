// The models-and-compaction form over the workspace's engine configuration.
import type { Json } from "./folders";

export interface ModelFormValues {
  model: string;
  small_model: string;
  default_agent: string;
  auto: boolean;
  prune: boolean;
  tail_turns: string;
  preserve_recent_tokens: string;
  reserved: string;
  max_lines: string;
  max_bytes: string;
}

export const NUMBER_FIELDS = ["tail_turns", "preserve_recent_tokens", "reserved", "max_lines", "max_bytes"] as const;
export type NumberField = (typeof NUMBER_FIELDS)[number];

export const NOT_A_COUNT = "请输入非负整数";

const isObject = (v: unknown): v is Json => typeof v === "object" && v !== null && !Array.isArray(v);
const text = (v: unknown) => (typeof v === "string" ? v : "");
const count = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? String(v) : "");

export function formValues(config: unknown): ModelFormValues {
  const c = isObject(config) ? config : {};
  const compaction = isObject(c.compaction) ? c.compaction : {};
  const toolOutput = isObject(c.tool_output) ? c.tool_output : {};
  return {
    model: text(c.model),
    small_model: text(c.small_model),
    default_agent: text(c.default_agent),
    auto: compaction.auto !== false,
    prune: compaction.prune !== false,
    tail_turns: count(compaction.tail_turns),
    preserve_recent_tokens: count(compaction.preserve_recent_tokens),
    reserved: count(compaction.reserved),
    max_lines: count(toolOutput.max_lines),
    max_bytes: count(toolOutput.max_bytes),
  };
}

/** Each number field's error: empty or a whole number of zero or more. */
export function validateForm(values: ModelFormValues): Partial<Record<NumberField, string>> {
  const errors: Partial<Record<NumberField, string>> = {};
  for (const field of NUMBER_FIELDS) {
    const v = values[field].trim();
    if (v !== "" && (!/^\d+$/.test(v) || !Number.isSafeInteger(Number(v)))) errors[field] = NOT_A_COUNT;
  }
  return errors;
}

/** Members the form owns, with the values it holds: empty text and empty groups are left out. */
function owned(values: ModelFormValues): Json {
  const out: Json = {};
  for (const key of ["model", "small_model", "default_agent"] as const) if (values[key].trim()) out[key] = values[key].trim();
  const num = (v: string) => (v.trim() === "" ? undefined : Number(v.trim()));
  const compaction: Json = {};
  if (!values.auto) compaction.auto = false;
  if (!values.prune) compaction.prune = false;
  for (const key of ["tail_turns", "preserve_recent_tokens", "reserved"] as const) {
    const n = num(values[key]);
    if (n !== undefined) compaction[key] = n;
  }
  const toolOutput: Json = {};
  for (const key of ["max_lines", "max_bytes"] as const) {
    const n = num(values[key]);
    if (n !== undefined) toolOutput[key] = n;
  }
  if (Object.keys(compaction).length) out.compaction = compaction;
  if (Object.keys(toolOutput).length) out.tool_output = toolOutput;
  return out;
}

/**
 * The engine configuration with the form applied, as a patch for the server (which merges patches):
 * everything of the stored configuration, the form's members replaced, and a member the form emptied sent as null.
 * Members of `compaction` and `tool_output` that the form does not know are kept.
 */
export function configPatch(stored: unknown, values: ModelFormValues): Json {
  const base: Json = isObject(stored) ? structuredClone(stored) : {};
  const mine = owned(values);
  for (const key of ["model", "small_model", "default_agent"] as const) base[key] = mine[key] ?? null;
  for (const group of ["compaction", "tool_output"] as const) {
    const keys =
      group === "compaction" ? ["auto", "prune", "tail_turns", "preserve_recent_tokens", "reserved"] : ["max_lines", "max_bytes"];
    const previous = isObject(base[group]) ? base[group] : {};
    const next: Json = { ...previous };
    const set = isObject(mine[group]) ? mine[group] : {};
    for (const key of keys) next[key] = key in set ? set[key] : null;
    const remaining = Object.entries(next).filter(([, v]) => v !== null);
    base[group] = remaining.length === 0 ? null : next;
  }
  return base;
}

export function sameValues(a: ModelFormValues, b: ModelFormValues): boolean {
  return (Object.keys(a) as (keyof ModelFormValues)[]).every((k) => a[k] === b[k]);
}

export type FormStatus = "saving" | "saved" | "dirty" | "clean";

export const STATUS_TEXT: Record<FormStatus, string> = {
  saving: "正在保存当前更改。",
  saved: "已保存。",
  dirty: "有未保存更改。",
  clean: "当前已是最新配置。",
};

export const CONFIG_SAVED = "工作区配置已更新。";
export const NO_CONFIG_SCOPE = "当前工作区未连接可写的 Lanterna 服务，暂时无法更新配置。";
