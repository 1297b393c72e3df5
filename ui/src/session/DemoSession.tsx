import { SessionHeader } from "./SessionHeader";

const SAMPLE: { role: "user" | "assistant"; text: string }[] = [
  { role: "user", text: "帮我整理一下这个文件夹里的会议记录，按日期生成一份摘要。" },
  {
    role: "assistant",
    text: "我找到了 12 份会议记录，时间从 3 月 2 日到 4 月 18 日。\n\n摘要已按日期写入 summary.md，每次会议包含参会人、决定事项和待办。",
  },
  { role: "user", text: "把所有待办单独列一个清单。" },
  { role: "assistant", text: "已生成 todo.md，共 27 项待办，按负责人分组。" },
];

export function DemoSession() {
  return (
    <div className="flex min-h-full flex-col">
      <SessionHeader title="演示会话" />
      <div className="mx-auto w-full max-w-3xl space-y-3 px-4 py-4">
        {SAMPLE.map((m, i) => (
          <article key={i} data-role={m.role} className="message">
            <div className="mb-1 text-xs text-[var(--muted)]">{m.role === "user" ? "你" : "Lanterna"}</div>
            <p className="text-sm whitespace-pre-wrap">{m.text}</p>
          </article>
        ))}
      </div>
    </div>
  );
}
