import { useStore } from "zustand";
import { SpinnerIcon } from "./icons";
import { sandboxProgressStore, type SandboxProgressRecord } from "./sandbox";

const TITLE: Record<SandboxProgressRecord["kind"], string> = { create: "创建沙盒", recover: "恢复沙盒" };

/** The stages of a sandbox being created or recovered, as they arrive. */
export function SandboxProgressView({ record, onDismiss }: { record: SandboxProgressRecord; onDismiss?: () => void }) {
  return (
    <section aria-label={`${TITLE[record.kind]}进度`} className="flex flex-col gap-1 rounded border border-[var(--border)] p-2 text-xs">
      <div className="flex items-center gap-1.5">
        {record.done ? null : <SpinnerIcon />}
        <span role="status" className={`flex-1 font-medium ${record.failed ? "text-red-600 dark:text-red-400" : ""}`}>
          {record.stage}
        </span>
        {record.done && onDismiss ? (
          <button type="button" className="btn" onClick={onDismiss}>
            关闭
          </button>
        ) : null}
      </div>
      {record.containerName ? <span className="text-[var(--muted)]">容器：{record.containerName}</span> : null}
      <ol role="log" aria-label="沙盒日志" className="max-h-32 overflow-y-auto font-mono text-[var(--muted)]">
        {record.logs.map((line, i) => (
          <li key={i}>{line}</li>
        ))}
      </ol>
      {record.error ? (
        <p role="alert" className="break-words text-red-600 dark:text-red-400">
          {record.error}
        </p>
      ) : null}
    </section>
  );
}

/** The sidebar's view of the latest sandbox flow, kept until dismissed once it ended. */
export function SandboxProgressPanel() {
  const record = useStore(sandboxProgressStore, (s) => s.record);
  if (!record) return null;
  return (
    <div className="px-1 pb-1">
      <SandboxProgressView record={record} onDismiss={() => sandboxProgressStore.setState({ record: null })} />
    </div>
  );
}
