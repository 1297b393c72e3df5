import { useRef, useState, type KeyboardEvent } from "react";
import type { PendingQuestion } from "../contracts";
import { isImeKey } from "../composer/keys";
import { useArmed, useFocusOnAppear } from "./arming";
import { allowsCustom, chooseOption, confirmQuestion, startFlow, type FlowStep } from "./questionFlow";

const TEXT = {
  header: "问题",
  next: "下一步",
  submit: "提交",
  skip: "跳过",
  close: "关闭问题",
  custom: "自定义回答",
  customPlaceholder: "输入你的回答",
};

export function QuestionCard({
  request,
  busy,
  onAnswer,
  onDismiss,
}: {
  request: PendingQuestion;
  busy: boolean;
  onAnswer: (requestId: string, answers: string[][]) => Promise<void> | void;
  onDismiss: (requestId: string) => Promise<void> | void;
}) {
  const questions = request.questions;
  // A new request starts its own flow: the key resets the state when the request changes.
  const [state, setState] = useState(() => ({ id: request.id, flow: startFlow(questions) }));
  const flow = state.id === request.id ? state.flow : startFlow(questions);
  const [sending, setSending] = useState(false);
  const composing = useRef(false);
  const armed = useArmed(`${request.id}:${flow.index}`);
  const card = useRef<HTMLElement>(null);
  useFocusOnAppear(card, request.id);
  const question = questions[flow.index];
  if (!question) return null;
  const disabled = !armed || busy || sending;
  const last = flow.index + 1 >= questions.length;
  const chosen = flow.answers[flow.index] ?? [];
  const headingId = `question-${request.id}`;

  const run = async (action: () => Promise<void> | void) => {
    setSending(true);
    try {
      await action();
    } finally {
      setSending(false);
    }
  };

  const apply = (step: FlowStep) => {
    if (step.kind === "submit") void run(() => onAnswer(request.id, step.answers));
    else setState({ id: request.id, flow: step.flow });
  };

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== "Enter" || e.shiftKey) return;
    if (isImeKey(e.nativeEvent, composing.current)) return;
    e.preventDefault();
    if (!disabled) apply(confirmQuestion(flow, questions));
  };

  return (
    <section
      ref={card}
      tabIndex={-1}
      role="region"
      aria-labelledby={headingId}
      className="rounded-xl outline-offset-2 focus-visible:outline-2 focus-visible:outline-[var(--accent)] border-2 border-[var(--accent)]/60 bg-[var(--panel)] p-4 shadow-sm"
    >
      <div className="flex items-center gap-2">
        <span className="text-xs text-[var(--muted)]">
          {flow.index + 1} / {questions.length}
        </span>
        <h2 id={headingId} className="flex-1 text-sm font-semibold">
          {question.header?.trim() || TEXT.header}
        </h2>
        <button
          type="button"
          className="icon-btn"
          aria-label={TEXT.close}
          disabled={busy || sending}
          onClick={() => void run(() => onDismiss(request.id))}
        >
          <span aria-hidden>✕</span>
        </button>
      </div>
      <p className="mt-1 text-sm whitespace-pre-wrap">{question.question}</p>
      <div className="mt-3 flex flex-col gap-1.5" role="group" aria-label={question.header?.trim() || TEXT.header}>
        {question.options.map((o) => (
          <button
            key={o.label}
            type="button"
            aria-pressed={chosen.includes(o.label)}
            className="btn text-left aria-pressed:border-[var(--accent)] aria-pressed:bg-[var(--hover)]"
            disabled={disabled}
            onClick={() => apply(chooseOption(flow, questions, o.label))}
          >
            <span className="block font-medium">{o.label}</span>
            {o.description ? <span className="block text-xs text-[var(--muted)]">{o.description}</span> : null}
          </button>
        ))}
      </div>
      {allowsCustom(question) ? (
        <input
          className="input mt-2 w-full"
          aria-label={TEXT.custom}
          placeholder={TEXT.customPlaceholder}
          value={flow.custom}
          disabled={busy || sending}
          onChange={(e) => setState({ id: request.id, flow: { ...flow, custom: e.target.value } })}
          onCompositionStart={() => (composing.current = true)}
          onCompositionEnd={() => (composing.current = false)}
          onKeyDown={onKeyDown}
        />
      ) : null}
      <div className="mt-3 flex justify-end gap-2">
        <button type="button" className="btn" disabled={disabled} onClick={() => void run(() => onDismiss(request.id))}>
          {TEXT.skip}
        </button>
        <button type="button" className="btn btn-primary" disabled={disabled} onClick={() => apply(confirmQuestion(flow, questions))}>
          {last ? TEXT.submit : TEXT.next}
        </button>
      </div>
    </section>
  );
}
