import { useState } from "react";
import { useMutation } from "@tanstack/react-query";
import { Modal } from "../../shell/components/Modal";
import { settingsToast, useAreaErrorToast } from "../toasts";
import type { SettingsContext } from "../context";
import { draftErrors, generatedName, jobBody, jobKey, type Draft, type Json } from "./jobs";
import { WEEKDAY_NAMES, WEEK_ORDER, type Weekday } from "./schedule";

const str = (v: unknown) => (typeof v === "string" ? v : "");

/** The job's own folder, else the workspace's directory, else its path. */
function workdirOf(ctx: SettingsContext, job: Json | null): string | null {
  return str(job?.workdir).trim() || ctx.connection.directory?.trim() || ctx.connection.workspace.path?.trim() || null;
}

export function JobEditor({
  ctx,
  job,
  initial,
  onClose,
  onSaved,
}: {
  ctx: SettingsContext;
  job: Json | null;
  initial: Draft;
  onClose: () => void;
  onSaved: () => void;
}) {
  const [draft, setDraft] = useState<Draft>(initial);
  const [tried, setTried] = useState(false);
  const fail = useAreaErrorToast("自动化");
  const errors = draftErrors(draft);
  const set = (change: Partial<Draft>) => setDraft((d) => ({ ...d, ...change }));

  const save = useMutation({
    mutationFn: async (d: Draft) => {
      if (!ctx.server || !ctx.scope) throw new Error("Lanterna 服务尚未准备好，无法管理自动化。");
      const body = jobBody(d, workdirOf(ctx, job));
      if (job) return ctx.server.updateJob(ctx.scope.workspaceId, jobKey(job), body);
      return ctx.server.createJob(ctx.scope.workspaceId, { name: generatedName(Date.now()), ...body });
    },
    onSuccess: (_a, d) => {
      settingsToast.success(job ? `已更新自动化 ${d.name.trim()}。` : `已创建自动化 ${d.name.trim()}。`);
      onSaved();
    },
    // The form keeps what was typed.
    onError: fail,
  });

  const submit = (e: React.FormEvent) => {
    e.preventDefault();
    setTried(true);
    if (Object.keys(errors).length === 0) save.mutate(draft);
  };
  const shown = (field: keyof typeof errors) =>
    tried && errors[field] ? (
      <span className="text-xs text-red-600" role="alert">
        {errors[field]}
      </span>
    ) : null;
  const toggleDay = (d: Weekday) => set({ days: draft.days.includes(d) ? draft.days.filter((x) => x !== d) : [...draft.days, d] });

  return (
    <Modal title={job ? "编辑自动化" : "新建自动化"} onClose={onClose}>
      <form className="flex flex-col gap-3" onSubmit={submit} noValidate>
        <label className="flex flex-col gap-1 text-sm">
          名称
          <input className="input" value={draft.name} maxLength={80} onChange={(e) => set({ name: e.target.value })} autoFocus />
          {shown("name")}
        </label>
        <label className="flex flex-col gap-1 text-sm">
          描述
          <input className="input" value={draft.description} maxLength={500} onChange={(e) => set({ description: e.target.value })} />
          {shown("description")}
        </label>
        <label className="flex flex-col gap-1 text-sm">
          提示词
          <textarea className="input min-h-24" value={draft.prompt} maxLength={2000} onChange={(e) => set({ prompt: e.target.value })} />
          {shown("prompt")}
        </label>
        <div className="flex gap-2 text-sm" role="radiogroup" aria-label="调度方式">
          <label className="flex items-center gap-1">
            <input type="radio" name="mode" checked={draft.mode === "daily"} onChange={() => set({ mode: "daily" })} />
            每天
          </label>
          <label className="flex items-center gap-1">
            <input type="radio" name="mode" checked={draft.mode === "interval"} onChange={() => set({ mode: "interval" })} />
            间隔
          </label>
        </div>
        {draft.mode === "daily" ? (
          <>
            <label className="flex flex-col gap-1 text-sm">
              时间
              <input className="input" type="time" value={draft.time} onChange={(e) => set({ time: e.target.value })} />
              {shown("time")}
            </label>
            <fieldset className="flex flex-wrap gap-2 text-sm">
              <legend className="mb-1">星期</legend>
              {WEEK_ORDER.map((d) => (
                <label key={d} className="flex items-center gap-1">
                  <input type="checkbox" checked={draft.days.includes(d)} onChange={() => toggleDay(d)} />
                  {WEEKDAY_NAMES[d]}
                </label>
              ))}
            </fieldset>
            {shown("days")}
          </>
        ) : (
          <label className="flex flex-col gap-1 text-sm">
            间隔小时数
            <input
              className="input"
              type="number"
              min={1}
              max={24}
              value={Number.isFinite(draft.hours) ? draft.hours : ""}
              onChange={(e) => set({ hours: e.target.value === "" ? Number.NaN : Number(e.target.value) })}
            />
            {shown("hours")}
          </label>
        )}
        <div className="flex justify-end gap-2">
          <button type="button" className="btn" onClick={onClose}>
            取消
          </button>
          <button type="submit" className="btn btn-primary" disabled={save.isPending}>
            {save.isPending ? "正在保存…" : "保存"}
          </button>
        </div>
      </form>
    </Modal>
  );
}
