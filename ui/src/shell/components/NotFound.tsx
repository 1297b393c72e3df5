import { useReadySignal } from "../../core/ready";

export function NotFound() {
  useReadySignal();
  return (
    <div className="mx-auto max-w-xl px-6 py-20">
      <div className="text-xs font-medium tracking-wide text-[var(--muted)] uppercase">未找到</div>
      <h1 className="mt-2 text-xl font-semibold">该视图不存在。</h1>
    </div>
  );
}
