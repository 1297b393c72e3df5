import "./testing/happyDomNodeName";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { toastStore } from "../../core/toasts";
import type { MessageWithParts } from "../contracts";
import { MessageList, TodoPanel, type MessageListProps } from "./MessageList";
import { assistant, reasoning, text, tool, user } from "./testing/fixtures";

const renders = vi.hoisted(() => new Map<string, number>());
vi.mock("./actions", async (importOriginal) => {
  const actual = await importOriginal<typeof import("./actions")>();
  return {
    ...actual,
    // Called once per render of a message row: counts renders per message.
    offersActions: (m: MessageWithParts, c: string | null) => {
      renders.set(m.info.id, (renders.get(m.info.id) ?? 0) + 1);
      return actual.offersActions(m, c);
    },
  };
});

import { stubTranscriptLayout } from "./testing/layoutStub";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let container: HTMLDivElement;
let root: Root;

beforeEach(() => {
  renders.clear();
  stubTranscriptLayout();
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
});

afterEach(async () => {
  await act(async () => root.unmount());
  vi.unstubAllGlobals();
  container.remove();
  toastStore.setState({ toasts: [] });
});

const base: MessageListProps = { sessionId: "s1", messages: [], running: false, questionCardShown: false };

async function show(props: Partial<MessageListProps>) {
  await act(async () => root.render(<MessageList {...base} {...props} />));
}

const articles = () => Array.from(container.querySelectorAll<HTMLElement>('[role="article"], article'));
const byName = (name: string) =>
  Array.from(container.querySelectorAll<HTMLButtonElement>("button")).find((b) => (b.getAttribute("aria-label") ?? b.textContent) === name);

describe("MessageList", () => {
  it("is a polite log of articles named by their author", async () => {
    await show({ messages: [user("u1", [text("Hi there")]), assistant("a1", [text("**Hello**")])] });
    const log = container.querySelector('[role="log"]')!;
    expect(log.getAttribute("aria-live")).toBe("polite");
    expect(articles().map((a) => a.getAttribute("aria-label"))).toEqual(["你的消息", "Lanterna 的回复"]);
    expect(articles()[1].querySelector("strong")?.textContent).toBe("Hello");
  });

  it("re-renders only the streaming row when a delta arrives", async () => {
    const history = Array.from({ length: 6 }, (_, i) =>
      i % 2 ? assistant(`a${i}`, [text(`reply ${i}`)]) : user(`u${i}`, [text(`ask ${i}`)]),
    );
    const streamingPart = text("Streaming");
    let messages = [...history, assistant("live", [streamingPart], false)];
    await show({ messages, running: true });
    const before = new Map(renders);
    for (let i = 0; i < 5; i++) {
      const last = messages[messages.length - 1];
      messages = [...messages.slice(0, -1), { ...last, parts: [{ ...streamingPart, text: `Streaming ${"more ".repeat(i + 1)}` }] }];
      await show({ messages, running: true });
    }
    for (const m of history) expect(renders.get(m.info.id), m.info.id).toBe(before.get(m.info.id));
    expect(renders.get("live")! - before.get("live")!).toBe(5);
  });

  it("shows the run status line and unfinished tools at the foot", async () => {
    await show({
      messages: [user("u1", [text("go")]), assistant("a1", [text("Let me look."), tool("bash", "running", { command: "ls -la" })], false)],
      running: true,
    });
    expect(container.querySelector('[role="status"]')?.textContent).toBe("Run ls -la");
    const last = articles().at(-1)!;
    expect(last.textContent).not.toContain("Run ls -la");
  });

  it("groups steps into lines titled by their tools, open while not finished", async () => {
    await show({
      messages: [
        assistant("a1", [
          reasoning("Planning the work carefully."),
          tool("read", "completed", { filePath: "/r/a.ts" }),
          tool("read", "completed", { filePath: "/r/b.ts" }),
          text("Done."),
        ]),
      ],
    });
    const toggles = Array.from(container.querySelectorAll("button[aria-expanded]"));
    expect(toggles.map((b) => b.textContent)).toContain("探索 · 2 个步骤");
    expect(toggles.every((b) => b.getAttribute("aria-expanded") === "false")).toBe(true);
    await act(async () => (toggles[0] as HTMLButtonElement).click());
    expect(container.textContent).toContain("Reviewed 2 files");
  });

  it("offers actions by author, disabled while running, and calls back", async () => {
    const onResend = vi.fn();
    const onRegenerate = vi.fn();
    const onEdit = vi.fn();
    const messages = [user("u1", [text("question")]), assistant("a1", [text("answer")])];
    await show({ messages, onResend, onRegenerate, onEdit });
    byName("重新生成回复")!.click();
    byName("编辑消息")!.click();
    byName("重新发送消息")!.click();
    expect(onRegenerate).toHaveBeenCalledWith(messages[1]);
    expect(onEdit).toHaveBeenCalledWith(messages[0]);
    expect(onResend).toHaveBeenCalledWith(messages[0]);
    await show({ messages, onResend, onRegenerate, onEdit, running: true });
    expect(["重新生成回复", "编辑消息", "重新发送消息"].map((n) => byName(n)!.disabled)).toEqual([true, true, true]);
  });

  it("copies a message, shows the copied state for 1400 ms, and reports failure", async () => {
    vi.useFakeTimers();
    try {
      const writeText = vi.fn(async () => {});
      Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText } });
      await show({ messages: [assistant("a1", [reasoning("why"), text("the answer")])] });
      await act(async () => byName("复制消息")!.click());
      expect(writeText).toHaveBeenCalledWith("why\n\nthe answer");
      expect(byName("已复制")).toBeTruthy();
      await act(async () => vi.advanceTimersByTime(1400));
      expect(byName("复制消息")).toBeTruthy();

      writeText.mockRejectedValue(new Error("denied"));
      await act(async () => byName("复制消息")!.click());
      expect(toastStore.getState().toasts.map((t) => t.title)).toContain("复制失败。");
    } finally {
      vi.useRealTimers();
    }
  });

  it("shows a command instead of the expanded text and offers no actions for tool messages", async () => {
    await show({
      messages: [user("u1", [text("long expanded template")]), assistant("a1", [tool("bash", "completed", { command: "ls" })])],
      commandDisplay: (m) => (m.info.id === "u1" ? "/review main" : null),
      onRegenerate: vi.fn(),
    });
    expect(articles()[0].textContent).toContain("/review main");
    expect(articles()[0].textContent).not.toContain("long expanded template");
    expect(byName("重新生成回复")).toBeUndefined();
  });

  it("outlines matches and marks the query outside code", async () => {
    const messages = [
      user("u1", [text("where is the cache?")]),
      assistant("a1", [text("The cache is in `cache.ts`:\n\n```\ncache()\n```")]),
      assistant("a2", [text("unrelated")]),
    ];
    await show({ messages, search: { query: "cache", matchIds: new Set(["u1", "a1"]), currentId: "a1" } });
    const [u, a, other] = articles();
    expect(u.querySelectorAll("mark")).toHaveLength(1);
    expect(Array.from(a.querySelectorAll("mark")).map((m) => m.textContent)).toEqual(["cache"]);
    expect(a.getAttribute("aria-current")).toBe("true");
    expect(other.querySelectorAll("mark")).toHaveLength(0);
    await show({ messages, search: { query: "unrelated", matchIds: new Set(["a2"]), currentId: "a2" } });
    expect(articles()[1].querySelectorAll("mark")).toHaveLength(0);
    expect(articles()[2].querySelectorAll("mark")).toHaveLength(1);
  });

  it("opens links through the given opener, never by navigating", async () => {
    const onOpenLink = vi.fn();
    await show({ messages: [assistant("a1", [text("See [docs](https://example.com/docs).")])], onOpenLink });
    const link = container.querySelector("a")!;
    const event = new MouseEvent("click", { bubbles: true, cancelable: true });
    await act(async () => link.dispatchEvent(event));
    expect(onOpenLink).toHaveBeenCalledWith("https://example.com/docs");
    expect(event.defaultPrevented).toBe(true);
  });

  it("offers to open a task's session", async () => {
    const onOpenSession = vi.fn();
    const task = tool(
      "task",
      "completed",
      { description: "Review diff", subagent_type: "general" },
      { metadata: { sessionId: "ses_child" } },
    );
    await show({ messages: [assistant("a1", [task, text("ok")])], onOpenSession });
    await act(async () => (container.querySelector("button[aria-expanded]") as HTMLButtonElement).click());
    await act(async () => byName("打开 Review diff")!.click());
    expect(onOpenSession).toHaveBeenCalledWith("ses_child");
  });
});

describe("TodoPanel", () => {
  it("counts steps and is open while not all are done", async () => {
    const cached = [
      { id: "1", content: "Write tests", status: "completed", priority: "high" },
      { id: "2", content: "Fix bug", status: "in_progress", priority: "high" },
    ];
    await act(async () => root.render(<TodoPanel messages={[]} cached={cached} />));
    const toggle = container.querySelector("button[aria-expanded]")!;
    expect(toggle.textContent).toContain("1 / 2 steps complete");
    expect(toggle.getAttribute("aria-expanded")).toBe("true");
    expect(container.querySelector('[role="group"][aria-label="进行中"]')?.textContent).toContain("Fix bug");
    await act(async () => root.render(<TodoPanel messages={[]} cached={cached.map((c) => ({ ...c, status: "done" }))} />));
    expect(container.querySelector("button[aria-expanded]")?.getAttribute("aria-expanded")).toBe("false");
  });

  it("shows nothing without items", async () => {
    await act(async () => root.render(<TodoPanel messages={[]} cached={[]} />));
    expect(container.innerHTML).toBe("");
  });
});
