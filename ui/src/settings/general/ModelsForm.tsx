import { useWorkbenchState } from "../../workbench/context";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useState, type FormEvent } from "react";
import { useInterface } from "../../core/store/appStore";
import type { SettingsContext } from "../context";
import { settingsToast, useAreaErrorToast, useQueryErrorToast } from "../toasts";
import { CONFIG_TRIGGER } from "./AuthorizedFolders";
import {
  CONFIG_SAVED,
  configPatch,
  formValues,
  NO_CONFIG_SCOPE,
  sameValues,
  STATUS_TEXT,
  validateForm,
  type FormStatus,
  type ModelFormValues,
  type NumberField,
} from "./modelForm";
import { engineConfigQuery, refreshModelData, serverConfigQuery } from "./queries";

const AREA = "模型与压缩";
// The engine restart that follows a save can remount the section; "已保存。" outlives that.
const savedRecently = new Set<string>();

const TEXT_FIELDS: [keyof ModelFormValues, string][] = [
  ["model", "主模型"],
  ["small_model", "小模型"],
  ["default_agent", "默认 agent"],
];
const NUMBER_LABELS: [NumberField, string, string][] = [
  ["tail_turns", "保留最近轮数 (tail_turns)", "2"],
  ["preserve_recent_tokens", "保留最近 token 数 (preserve_recent_tokens)", ""],
  ["reserved", "预留 token 数 (reserved)", ""],
  ["max_lines", "工具输出最大行数 (max_lines)", "2000"],
  ["max_bytes", "工具输出最大字节数 (max_bytes)", "51200"],
];

export function ModelsForm({ ctx }: { ctx: SettingsContext }) {
  const qc = useQueryClient();
  const toastError = useAreaErrorToast(AREA);
  const markReloadRequired = useInterface((s) => s.markReloadRequired);
  // Writes wait while the engine restarts: its server may not answer meanwhile.
  const reloading = useWorkbenchState((s) => s.reloadBusy !== null);
  const server = useQuery(serverConfigQuery(ctx));
  const engine = useQuery(engineConfigQuery(ctx.connection));
  useQueryErrorToast(AREA, server.error ?? engine.error);
  const effective = server.data?.effectiveOpencode ?? engine.data ?? null;
  const loaded = formValues(effective);
  const [edited, setEdited] = useState<ModelFormValues | null>(null);
  const workspaceId = ctx.connection.workspace.id;
  const [justSaved, setJustSavedState] = useState(() => savedRecently.has(workspaceId));
  const setJustSaved = (saved: boolean) => {
    if (saved) savedRecently.add(workspaceId);
    else savedRecently.delete(workspaceId);
    setJustSavedState(saved);
  };
  const values = edited ?? loaded;
  const errors = validateForm(values);
  const invalid = Object.keys(errors).length > 0;
  const dirty = edited !== null && !sameValues(edited, loaded);

  const save = useMutation({
    mutationFn: async (next: ModelFormValues) => {
      if (!ctx.server || !ctx.scope) throw new Error(NO_CONFIG_SCOPE);
      const stored = (await qc.fetchQuery({ ...serverConfigQuery(ctx), staleTime: 0 })).opencode ?? {};
      await ctx.server.patchConfig(ctx.scope.workspaceId, { opencode: configPatch(stored, next) });
    },
    onSuccess: async () => {
      await refreshModelData(ctx, qc);
      markReloadRequired("config", CONFIG_TRIGGER);
      // The form now shows what was read back; the person's values stay only when the save failed.
      setEdited(null);
      setJustSaved(true);
      settingsToast.success(CONFIG_SAVED);
    },
    onError: (e) => toastError(e),
  });

  const status: FormStatus = save.isPending ? "saving" : dirty ? "dirty" : justSaved ? "saved" : "clean";
  const set = (key: keyof ModelFormValues, value: string | boolean) => {
    setJustSaved(false);
    setEdited({ ...values, [key]: value });
  };
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (invalid) return;
    if (!ctx.server || !ctx.scope) return toastError(NO_CONFIG_SCOPE);
    save.mutate(values);
  };

  return (
    <section aria-labelledby="models-form" className="flex flex-col gap-3">
      <h3 id="models-form" className="text-base font-semibold">
        {AREA}
      </h3>
      <form onSubmit={submit} className="flex flex-col gap-3" noValidate>
        <div className="grid gap-3 sm:grid-cols-3">
          {TEXT_FIELDS.map(([key, label]) => (
            <label key={key} className="flex flex-col gap-1 text-sm">
              <span>{label}</span>
              <input
                className="input font-mono"
                value={values[key] as string}
                spellCheck={false}
                onChange={(e) => set(key, e.target.value)}
              />
            </label>
          ))}
        </div>
        <div className="flex flex-wrap gap-4 text-sm">
          <label className="flex items-center gap-2">
            <input type="checkbox" checked={values.auto} onChange={(e) => set("auto", e.target.checked)} />
            自动压缩 (auto)
          </label>
          <label className="flex items-center gap-2">
            <input type="checkbox" checked={values.prune} onChange={(e) => set("prune", e.target.checked)} />
            修剪旧工具输出 (prune)
          </label>
        </div>
        <div className="grid gap-3 sm:grid-cols-2">
          {NUMBER_LABELS.map(([key, label, placeholder]) => (
            <label key={key} className="flex flex-col gap-1 text-sm">
              <span>{label}</span>
              <input
                className="input font-mono"
                inputMode="numeric"
                placeholder={placeholder}
                value={values[key]}
                aria-invalid={errors[key] ? true : undefined}
                aria-describedby={errors[key] ? `models-form-${key}-error` : undefined}
                onChange={(e) => set(key, e.target.value)}
              />
              {errors[key] ? (
                <span id={`models-form-${key}-error`} role="alert" className="text-xs text-red-600 dark:text-red-400">
                  {errors[key]}
                </span>
              ) : null}
            </label>
          ))}
        </div>
        <div className="flex items-center gap-3">
          <button type="submit" className="btn btn-primary" disabled={invalid || save.isPending || !dirty || reloading}>
            保存
          </button>
          <button type="button" className="btn" disabled={!dirty || save.isPending} onClick={() => setEdited(null)}>
            还原
          </button>
          <p role="status" className="text-sm text-[var(--muted)]">
            {STATUS_TEXT[status]}
          </p>
        </div>
        {!ctx.server ? <p className="text-sm text-[var(--muted)]">{NO_CONFIG_SCOPE}</p> : null}
      </form>
    </section>
  );
}
