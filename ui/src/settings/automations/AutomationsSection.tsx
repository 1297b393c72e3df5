import { useMemo, useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Link } from "@tanstack/react-router";
import { configQuery } from "../../session/api/queries";
import { settingsToast, useAreaErrorToast } from "../toasts";
import type { SectionProps, SettingsContext } from "../context";
import { ConfirmDialog } from "../../shell/components/ConfirmDialog";
import { Badge, VirtualRows, useNow, useSignedIn } from "./parts";
import { JobEditor } from "./JobEditor";
import { RunHistory } from "./RunHistory";
import {
  DEFAULT_DRAFT,
  draftOf,
  draftOfTemplate,
  jobKey,
  jobTitle,
  newestFirst,
  relativeTime,
  runStatusLabel,
  schedulerInstalled,
  schedulerState,
  sourceLabel,
  type Draft,
  type Json,
} from "./jobs";
import { scheduleInWords } from "./schedule";
import { jobsQuery, schedulerKeys, statusQuery, templatesQuery } from "./queries";

const NO_SCOPE = "Lanterna 服务尚未准备好，无法管理自动化。";

type Editing = { job: Json | null; draft: Draft } | null;

const str = (v: unknown) => (typeof v === "string" ? v : "");

export default function AutomationsSection({ ctx }: SectionProps) {
  const qc = useQueryClient();
  const fail = useAreaErrorToast("自动化");
  const config = useQuery(configQuery(ctx.connection));
  const jobs = useQuery(jobsQuery(ctx));
  const status = useQuery(statusQuery(ctx));
  const installed = schedulerInstalled(config.data);
  const state = schedulerState({
    installed,
    loading: config.isPending || (!!ctx.scope && status.isPending),
    hasScope: !!ctx.scope && !!ctx.server,
    status: status.data,
    failed: status.isError,
  });
  const [editing, setEditing] = useState<Editing>(null);
  const [deleting, setDeleting] = useState<Json | null>(null);
  const [history, setHistory] = useState<Json | null>(null);
  const sorted = useMemo(() => newestFirst(jobs.data ?? []), [jobs.data]);
  const now = useNow();

  const refresh = () => qc.invalidateQueries({ queryKey: schedulerKeys.all(ctx.scope) });

  const run = useMutation({
    mutationFn: (job: Json) => requireServer(ctx).runJob(ctx.scope!.workspaceId, jobKey(job)),
    onSuccess: (_a, job) => settingsToast.success(`已开始运行 ${jobTitle(job)}。`),
    onError: fail,
    onSettled: refresh,
  });
  const remove = useMutation({
    mutationFn: (job: Json) => requireServer(ctx).deleteJob(ctx.scope!.workspaceId, jobKey(job)),
    onSuccess: () => setDeleting(null),
    onError: fail,
    onSettled: refresh,
  });

  const openEditor = (job: Json | null) => {
    if (!job) return setEditing({ job: null, draft: DEFAULT_DRAFT });
    const loaded = draftOf(job);
    if (!loaded.ok) return fail(new Error(loaded.message));
    setEditing({ job, draft: loaded.draft });
  };

  const canManage = !!ctx.server && !!ctx.scope;
  const tone = state.ready ? "ok" : state.label === "检查中" ? "muted" : state.label === "未启用" ? "warn" : "bad";

  return (
    <section data-section="automations" className="flex flex-col gap-4">
      <div className="flex items-center gap-3">
        <span className="text-sm">Scheduling Engine</span>
        <Badge tone={tone}>{state.label}</Badge>
        <div className="flex-1" />
        <button type="button" className="btn btn-primary" disabled={!canManage} onClick={() => openEditor(null)}>
          新建自动化
        </button>
      </div>
      {!installed && !config.isPending ? (
        <p className="text-sm text-[var(--muted)]">
          当前工作区尚未启用 Scheduling Engine。{" "}
          <Link to="/settings/$section" params={{ section: "extensions" }} className="underline">
            前往扩展
          </Link>
        </p>
      ) : null}
      {!canManage ? <p className="text-sm text-[var(--muted)]">{NO_SCOPE}</p> : null}
      {jobs.isError ? <p className="text-sm text-red-600">无法读取自动化列表：{jobs.error.message}</p> : null}

      {canManage && jobs.isSuccess && sorted.length === 0 ? (
        <p className="text-sm text-[var(--muted)]">还没有自动化。新建一个，让工作区按时完成重复的事。</p>
      ) : null}
      {sorted.length > 0 ? (
        <VirtualRows
          label="自动化"
          items={sorted}
          estimate={96}
          rowKey={(job) => jobKey(job) || str(job.createdAt)}
          render={(job) => (
            <JobRow
              job={job}
              now={now}
              runDisabled={runDisabledReason(job, canManage, status.data?.ready === true)}
              onEdit={() => openEditor(job)}
              onRun={() => run.mutate(job)}
              onHistory={() => setHistory(job)}
              onDelete={() => setDeleting(job)}
            />
          )}
        />
      ) : null}

      <Templates onUse={(t) => setEditing({ job: null, draft: draftOfTemplate(t) })} disabled={!canManage} />

      {editing ? (
        <JobEditor
          ctx={ctx}
          job={editing.job}
          initial={editing.draft}
          onClose={() => setEditing(null)}
          onSaved={() => {
            setEditing(null);
            void refresh();
          }}
        />
      ) : null}
      {deleting ? (
        <ConfirmDialog
          title="删除自动化"
          description={`从当前工作区删除 ${jobTitle(deleting)}。此操作无法撤销。`}
          confirmLabel="删除"
          busy={remove.isPending}
          onConfirm={() => remove.mutate(deleting)}
          onClose={() => setDeleting(null)}
        />
      ) : null}
      {history ? <RunHistory ctx={ctx} job={history} onClose={() => setHistory(null)} /> : null}
    </section>
  );
}

function requireServer(ctx: SettingsContext) {
  if (!ctx.server || !ctx.scope) throw new Error(NO_SCOPE);
  return ctx.server;
}

function runDisabledReason(job: Json, canManage: boolean, ready: boolean): string | null {
  if (str(job.lastRunStatus) === "running") return "该自动化正在运行，请稍后再试";
  if (!canManage) return NO_SCOPE;
  if (!ready) return "调度器尚未就绪";
  return null;
}

function JobRow(props: {
  job: Json;
  now: number;
  runDisabled: string | null;
  onEdit: () => void;
  onRun: () => void;
  onHistory: () => void;
  onDelete: () => void;
}) {
  const { job } = props;
  const title = jobTitle(job);
  const status = runStatusLabel(job.lastRunStatus);
  const tone = status === "正常" ? "ok" : status === "异常" ? "bad" : status === "运行中" ? "warn" : "muted";
  return (
    <div className="flex items-start gap-3 border-b border-[var(--border)] py-3" data-job={jobKey(job)}>
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-2">
          <span className="truncate font-medium">{title}</span>
          <Badge tone={tone}>{status}</Badge>
        </div>
        <p className="truncate text-sm text-[var(--muted)]">{str(job.description).trim() || "暂无描述。"}</p>
        <p className="text-xs text-[var(--muted)]">
          <span data-schedule>{scheduleInWords(job.schedule)}</span> · {sourceLabel(job.lastRunSource)} ·{" "}
          {relativeTime(job.lastRunAt, props.now)}
        </p>
      </div>
      <div className="flex shrink-0 gap-1">
        <button type="button" className="icon-btn" onClick={props.onEdit}>
          编辑
        </button>
        <button
          type="button"
          className="icon-btn"
          disabled={!!props.runDisabled}
          title={props.runDisabled ?? undefined}
          onClick={props.onRun}
        >
          立即运行
        </button>
        <button type="button" className="icon-btn" onClick={props.onHistory}>
          运行记录
        </button>
        <button type="button" className="icon-btn text-red-600" aria-label={`删除 ${title}`} onClick={props.onDelete}>
          删除
        </button>
      </div>
    </div>
  );
}

function Templates({ onUse, disabled }: { onUse: (template: unknown) => void; disabled: boolean }) {
  const signedIn = useSignedIn();
  const templates = useQuery(templatesQuery(signedIn));
  const sorted = useMemo(() => newestFirst((templates.data ?? []) as Json[]), [templates.data]);
  return (
    <div className="flex flex-col gap-2">
      <h3 className="text-sm font-semibold">自动化模板</h3>
      {!signedIn ? <p className="text-sm text-[var(--muted)]">登录后查看模板</p> : null}
      {templates.isError ? <p className="text-sm text-red-600">{templates.error.message}</p> : null}
      {signedIn && templates.isSuccess && sorted.length === 0 ? <p className="text-sm text-[var(--muted)]">暂无模板。</p> : null}
      {sorted.map((t, i) => (
        <div key={str(t.id) || i} className="flex items-center gap-3 rounded-md border border-[var(--border)] px-3 py-2">
          <div className="min-w-0 flex-1">
            <div className="truncate text-sm font-medium">{str(t.name) || str(t.title)}</div>
            <div className="truncate text-xs text-[var(--muted)]">
              {scheduleInWords(t.schedule ?? t.cron)} · {str(t.description)}
            </div>
          </div>
          <button type="button" className="btn" disabled={disabled} onClick={() => onUse(t)}>
            使用模板
          </button>
        </div>
      ))}
    </div>
  );
}
