import { useInterface } from "../shell/appStore";

/** Prompt input; sending arrives with the chat client. */
export function Composer({ canSend }: { canSend: boolean }) {
  const text = useInterface((s) => s.composer.text);
  const setText = useInterface((s) => s.setComposerText);
  return (
    <div className="rounded-xl border border-[var(--border)] bg-[var(--panel)] p-2">
      <textarea
        className="block min-h-20 w-full resize-none bg-transparent p-1 text-sm outline-none"
        placeholder="输入任务，或使用 / 查找命令、@ 引用文件与 Agents。"
        value={text}
        onChange={(e) => setText(e.target.value)}
      />
      <div className="flex justify-end">
        <button className="btn btn-primary" disabled={!canSend || !text.trim()}>
          发送
        </button>
      </div>
    </div>
  );
}
