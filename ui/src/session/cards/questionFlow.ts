import type { QuestionInfo } from "@opencode-ai/sdk/v2/client";

export interface QuestionFlow {
  index: number;
  /** Chosen option labels per question. */
  answers: string[][];
  /** The free text typed for the current question. */
  custom: string;
}

export type FlowStep =
  { kind: "stay"; flow: QuestionFlow } | { kind: "advance"; flow: QuestionFlow } | { kind: "submit"; answers: string[][] };

export function startFlow(questions: QuestionInfo[]): QuestionFlow {
  return { index: 0, answers: questions.map(() => []), custom: "" };
}

export const allowsCustom = (q: QuestionInfo) => q.custom !== false;

function next(flow: QuestionFlow, questions: QuestionInfo[], answers: string[][]): FlowStep {
  if (flow.index + 1 >= questions.length) return { kind: "submit", answers };
  return { kind: "advance", flow: { index: flow.index + 1, answers, custom: "" } };
}

/** Multiple choice toggles; single choice replaces, and without free text moves on at once. */
export function chooseOption(flow: QuestionFlow, questions: QuestionInfo[], label: string): FlowStep {
  const q = questions[flow.index];
  const current = flow.answers[flow.index] ?? [];
  const chosen = q.multiple ? (current.includes(label) ? current.filter((l) => l !== label) : [...current, label]) : [label];
  const answers = flow.answers.map((a, i) => (i === flow.index ? chosen : a));
  if (!q.multiple && !allowsCustom(q)) return next(flow, questions, answers);
  return { kind: "stay", flow: { ...flow, answers } };
}

/** 下一步 / 提交: the typed text joins the answers of the current question. */
export function confirmQuestion(flow: QuestionFlow, questions: QuestionInfo[]): FlowStep {
  const q = questions[flow.index];
  const typed = allowsCustom(q) ? flow.custom.trim() : "";
  let current = flow.answers[flow.index] ?? [];
  if (typed) current = q.multiple ? [...current.filter((l) => l !== typed), typed] : [typed];
  const answers = flow.answers.map((a, i) => (i === flow.index ? current : a));
  return next(flow, questions, answers);
}
