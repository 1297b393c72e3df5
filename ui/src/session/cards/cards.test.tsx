import type { QuestionInfo } from "@opencode-ai/sdk/v2/client";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { PendingPermission, PendingQuestion } from "../contracts";
import { firstForFamily, sessionFamily } from "./family";
import { PermissionCard, permissionScope } from "./PermissionCard";
import { QuestionCard } from "./QuestionCard";
import { chooseOption, confirmQuestion, startFlow } from "./questionFlow";
import { FOCUS_PROMPT_EVENT } from "../../core/composerFocus";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let host: HTMLElement;

function render(node: React.ReactNode) {
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  act(() => root!.render(node));
}

const button = (name: string) => {
  const found = [...host.querySelectorAll("button")].find(
    (b) => (b.getAttribute("aria-label") ?? b.textContent ?? "").trim() === name || b.textContent?.includes(name),
  );
  if (!found) throw new Error(`no button ${name}`);
  return found;
};
const click = async (name: string) => act(async () => button(name).click());
const advance = (ms: number) => {
  act(() => {
    vi.advanceTimersByTime(ms);
  });
};

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  host?.remove();
  vi.useRealTimers();
});

describe("session family", () => {
  const sessions = [
    { id: "root" },
    { id: "mid", parentID: "root" },
    { id: "open", parentID: "mid" },
    { id: "child", parentID: "open" },
    { id: "grandchild", parentID: "child" },
    { id: "other" },
  ];
  it("is the session, its children and its parent chain", () => {
    expect([...sessionFamily("open", sessions)].sort()).toEqual(["child", "mid", "open", "root"]);
  });
  it("picks the first pending request that belongs to it", () => {
    const pending = [
      { sessionID: "other", id: 1 },
      { sessionID: "child", id: 2 },
      { sessionID: "root", id: 3 },
    ];
    expect(firstForFamily(pending, sessionFamily("open", sessions))?.id).toBe(2);
    expect(firstForFamily(undefined, new Set(["x"]))).toBeNull();
  });
});

const permission = (over: Partial<PendingPermission> = {}): PendingPermission => ({
  id: "per_1",
  sessionID: "s",
  permission: "bash",
  patterns: ["git status", "ls"],
  metadata: { command: "git status" },
  always: [],
  receivedAt: 0,
  ...over,
});

describe("permission card", () => {
  it("cannot be answered in its first 400 ms, then sends the chosen reply", async () => {
    const onReply = vi.fn();
    render(<PermissionCard permission={permission()} busy={false} onReply={onReply} />);
    expect(host.textContent).toContain("需要授权");
    expect(host.textContent).toContain("稍等片刻后可操作。");
    expect(button("允许一次").disabled).toBe(true);
    advance(399);
    expect(button("允许一次").disabled).toBe(true);
    advance(1);
    expect(host.textContent).toContain("请选择授权范围。");
    for (const [label, reply] of [
      ["拒绝", "reject"],
      ["允许一次", "once"],
      ["本会话内允许", "always"],
    ]) {
      await click(label);
      expect(onReply).toHaveBeenLastCalledWith("per_1", reply);
    }
  });

  it("re-arms for a new permission and stays disabled while an interruption is busy", () => {
    const onReply = vi.fn();
    render(<PermissionCard permission={permission()} busy={false} onReply={onReply} />);
    advance(400);
    act(() => root!.render(<PermissionCard permission={permission({ id: "per_2" })} busy={false} onReply={onReply} />));
    expect(button("拒绝").disabled).toBe(true);
    advance(400);
    expect(button("拒绝").disabled).toBe(false);
    act(() => root!.render(<PermissionCard permission={permission({ id: "per_2" })} busy onReply={onReply} />));
    expect(button("拒绝").disabled).toBe(true);
  });

  it.each([
    ["ordinary", permission(), { label: "bash", value: "git status, ls" }],
    ["loop with a tool", permission({ permission: "doom_loop", metadata: { tool: "edit" } }), { label: "工具", value: "edit" }],
    ["loop without a tool", permission({ permission: "doom_loop", metadata: {}, patterns: ["*"] }), { label: "范围", value: "*" }],
  ])("scope: %s", (_, p, scope) => expect(permissionScope(p)).toEqual(scope));

  it("shows the loop texts for doom_loop", () => {
    render(
      <PermissionCard permission={permission({ permission: "doom_loop", metadata: { tool: "edit" } })} busy={false} onReply={vi.fn()} />,
    );
    expect(host.textContent).toContain("检测到循环重试");
    expect(host.textContent).toContain("拒绝可停止循环；如果你希望代理继续尝试，则可以允许。");
  });
});

const q = (over: Partial<QuestionInfo> = {}): QuestionInfo => ({
  question: "Which?",
  header: "Pick",
  options: [
    { label: "A", description: "first" },
    { label: "B", description: "second" },
  ],
  ...over,
});

describe("question flow", () => {
  it.each([
    ["single without free text submits at once", [q({ custom: false })], ["B"], [["B"]]],
    ["single with free text stays; confirm submits the choice", [q()], ["A", "B", "!confirm"], [["B"]]],
    ["multiple toggles", [q({ multiple: true })], ["A", "B", "A", "!confirm"], [["B"]]],
    ["two questions", [q({ custom: false }), q({ multiple: true, custom: false })], ["A", "A", "B", "!confirm"], [["A"], ["A", "B"]]],
  ])("%s", (_, questions, steps, submitted) => {
    let flow = startFlow(questions);
    let answers: string[][] | null = null;
    for (const s of steps) {
      const step = s === "!confirm" ? confirmQuestion(flow, questions) : chooseOption(flow, questions, s);
      if (step.kind === "submit") answers = step.answers;
      else flow = step.flow;
    }
    expect(answers).toEqual(submitted);
  });

  it("typed free text replaces a single answer and joins a multiple one", () => {
    const single = [q()];
    const picked = chooseOption(startFlow(single), single, "A");
    const s = picked.kind === "stay" && confirmQuestion({ ...picked.flow, custom: " mine " }, single);
    expect(s).toEqual({ kind: "submit", answers: [["mine"]] });
    const multi = [q({ multiple: true })];
    const m = chooseOption(startFlow(multi), multi, "A");
    expect(m.kind === "stay" && confirmQuestion({ ...m.flow, custom: "mine" }, multi)).toEqual({
      kind: "submit",
      answers: [["A", "mine"]],
    });
  });
});

const question = (questions: QuestionInfo[]): PendingQuestion => ({ id: "que_1", sessionID: "s", questions, receivedAt: 0 });

describe("question card", () => {
  it("single choice without free text submits on the click", async () => {
    const onAnswer = vi.fn();
    render(<QuestionCard request={question([q({ custom: false })])} busy={false} onAnswer={onAnswer} onDismiss={vi.fn()} />);
    expect(host.textContent).toContain("1 / 1");
    expect(host.querySelector("input")).toBeNull();
    expect(button("A").disabled).toBe(true);
    advance(400);
    await click("A");
    expect(onAnswer).toHaveBeenCalledWith("que_1", [["A"]]);
  });

  it("steps through questions with 下一步, re-arming each, and submits the lists", async () => {
    const onAnswer = vi.fn();
    render(
      <QuestionCard
        request={question([q({ multiple: true, header: "" }), q({ header: "Second" })])}
        busy={false}
        onAnswer={onAnswer}
        onDismiss={vi.fn()}
      />,
    );
    expect(host.querySelector("h2")?.textContent).toBe("问题");
    advance(400);
    await click("A");
    await click("B");
    expect(button("A").getAttribute("aria-pressed")).toBe("true");
    await click("下一步");
    expect(host.textContent).toContain("2 / 2");
    expect(button("提交").disabled).toBe(true);
    advance(400);
    const input = host.querySelector("input")!;
    act(() => {
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      setter.call(input, "own");
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    expect(onAnswer).toHaveBeenCalledWith("que_1", [["A", "B"], ["own"]]);
  });

  it("跳过 and the close button dismiss the whole question", async () => {
    const onDismiss = vi.fn();
    render(<QuestionCard request={question([q(), q()])} busy={false} onAnswer={vi.fn()} onDismiss={onDismiss} />);
    advance(400);
    await click("跳过");
    await click("关闭问题");
    expect(onDismiss).toHaveBeenCalledTimes(2);
    expect(onDismiss).toHaveBeenCalledWith("que_1");
  });
});

describe("cards and focus", () => {
  it.each([
    ["permission", () => <PermissionCard permission={permission()} busy={false} onReply={vi.fn()} />, "拒绝"],
    ["question", () => <QuestionCard request={question([q()])} busy={false} onAnswer={vi.fn()} onDismiss={vi.fn()} />, "A"],
  ])("a %s card takes focus when it appears and hands it back to the prompt when it goes", (_name, card, first) => {
    const asked = vi.fn();
    window.addEventListener(FOCUS_PROMPT_EVENT, asked);
    try {
      render(card());
      const region = host.querySelector<HTMLElement>('[role="region"]')!;
      expect(document.activeElement).toBe(region);
      // The focus lands on the card, not on a button: nothing is answered before the arming delay.
      expect(button(first).disabled).toBe(true);
      act(() => root!.render(null));
      expect(asked).toHaveBeenCalledTimes(1);
    } finally {
      window.removeEventListener(FOCUS_PROMPT_EVENT, asked);
    }
  });
});
