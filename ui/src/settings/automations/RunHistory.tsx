import { useState } from "react";
import { keepPreviousData, useQuery } from "@tanstack/react-query";
import { Modal } from "../../shell/components/Modal";
import type { SettingsContext } from "../context";
import { jobKey, jobTitle, relativeTime, runExcerpt, runStatusLabel, runSummary, sourceLabel, type JobRun, type Json } from "./jobs";
import { useNow } from "./parts";
import { RUNS_PAGE, logQuery, runsQuery } from "./queries";

export function RunHistory({ ctx, job, onClose }: { ctx: SettingsContext; job: Json; onClose: () => void }) {
  const [offset, setOffset] = useState(0);
  const key = jobKey(job);
  const runs = useQuery({ ...runsQuery(ctx, key, offset), placeholderData: keepPreviousData });
  const page = runs.data;
  const stamp = page?.runs.map((r: JobRun) => `${r.runId ?? ""}:${r.status ?? ""}`).join(",") ?? "";
  const log = useQuery({ ...logQuery(ctx, key, stamp), placeholderData: keepPreviousData });
  const [open, setOpen] = useState<string | null>(null);
  const now = useNow();

  return (
    <Modal title={`运行记录 · ${jobTitle(job)}`} onClose={onClose}>
      <div className="flex max-h-[60vh] flex-col gap-2 overflow-auto" data-run-history>
        {runs.isError ? <p className="text-sm text-red-600">{runs.error.message}</p> : null}
        {page && page.runs.length === 0 ? <p className="text-sm text-[var(--muted)]">还没有运行记录。</p> : null}
        {page?.runs.map((run: JobRun, i) => {
          const id = run.runId ?? `${offset + i}`;
          const excerpt = open === id ? runExcerpt(log.data ?? [], run) : null;
          return (
            <div key={id} className="rounded-md border border-[var(--border)] px-3 py-2 text-sm" data-run={id}>
              <button
                type="button"
                className="flex w-full items-center gap-2 text-left"
                onClick={() => setOpen(open === id ? null : id)}
                aria-expanded={open === id}
              >
                <span className="font-medium">{runStatusLabel(run.status)}</span>
                <span className="min-w-0 flex-1 truncate">{runSummary(run)}</span>
                <span className="text-xs text-[var(--muted)]">
                  {sourceLabel(run.source)} · {relativeTime(run.startedAt, now)}
                </span>
              </button>
              {open === id ? (
                <pre
                  className="mt-2 max-h-64 overflow-auto whitespace-pre-wrap rounded bg-[var(--hover)] p-2 font-mono text-xs"
                  data-run-log
                >
                  {log.isPending ? "正在读取日志…" : (excerpt ?? "日志中没有这次运行的记录。")}
                </pre>
              ) : null}
            </div>
          );
        })}
      </div>
      <div className="mt-3 flex items-center justify-between text-sm">
        <button type="button" className="btn" disabled={offset === 0} onClick={() => setOffset(Math.max(0, offset - RUNS_PAGE))}>
          上一页
        </button>
        <span className="text-[var(--muted)]">{page ? `${page.runs.length === 0 ? 0 : offset + 1}–${offset + page.runs.length}` : ""}</span>
        <button type="button" className="btn" disabled={!page?.hasMore} onClick={() => setOffset(page?.nextOffset ?? offset + RUNS_PAGE)}>
          下一页
        </button>
      </div>
    </Modal>
  );
}
