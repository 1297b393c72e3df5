import { describe, expect, it } from "vitest";
import type { MessageWithParts } from "../contracts";
import { needsFirstLoadPrepare, parseBlueprint, prepareMessage, readyCount, starterTemplate } from "./blueprint";
import { canLoadEarlier, editableText, errorTurnsToShow, errorTurnToast, latestControls, visibleMessages } from "./messages";
import { retryLines } from "./retry";
import { moveMatch, searchCounter, searchFieldKey, searchKeyAction } from "./search";
import { distinctCount, greeting, headerTitle } from "./title";

describe("header title", () => {
  it.each([
    ["no session", { sessionId: null, loading: false, title: "x" }, "新会话"],
    ["loading", { sessionId: "s", loading: true, title: "x" }, "正在同步对话"],
    ["unnamed", { sessionId: "s", loading: false, title: " " }, "会话"],
    ["engine default", { sessionId: "s", loading: false, title: "New session - 2025-03-04T05:06:07.890Z" }, "新会话"],
    ["child default", { sessionId: "s", loading: false, title: "Child session - 2025-03-04T05:06:07.890Z" }, "新会话"],
    [
      "default without milliseconds",
      { sessionId: "s", loading: false, title: "New session - 2025-03-04T05:06:07Z" },
      "New session - 2025-03-04T05:06:07Z",
    ],
    ["named", { sessionId: "s", loading: false, title: "Fix the build" }, "Fix the build"],
  ])("%s", (_, input, title) => expect(headerTitle(input)).toBe(title));

  it("counts names once regardless of case and greets the account", () => {
    expect(distinctCount(["Build", "build", " plan", "", null])).toBe(2);
    expect([greeting("李雷"), greeting(" "), greeting(null)]).toEqual(["下午好，李雷", "下午好，朋友", "下午好，朋友"]);
  });
});

describe("search keys", () => {
  it.each([
    ["ctrl+f opens", { key: "f", ctrlKey: true }, false, "open"],
    ["cmd+F opens", { key: "F", metaKey: true }, true, "open"],
    ["alt held", { key: "f", ctrlKey: true, altKey: true }, false, "none"],
    ["ctrl+g next", { key: "g", ctrlKey: true }, true, "next"],
    ["shift+ctrl+g previous", { key: "G", ctrlKey: true, shiftKey: true }, true, "previous"],
    ["ctrl+g while closed", { key: "g", ctrlKey: true }, false, "none"],
    ["escape closes", { key: "Escape" }, true, "close"],
    ["escape while closed", { key: "Escape" }, false, "none"],
  ])("%s", (_, e, open, action) => expect(searchKeyAction(e, open)).toBe(action));

  it("moves in the field and counts matches", () => {
    expect([searchFieldKey({ key: "Enter" }), searchFieldKey({ key: "Enter", shiftKey: true })]).toEqual(["next", "previous"]);
    expect([moveMatch(2, 3, 1), moveMatch(0, 3, -1), moveMatch(0, 0, 1)]).toEqual([0, 2, 0]);
    expect([searchCounter("", 0, 4), searchCounter("x", 0, 0), searchCounter("x", 1, 4)]).toEqual(["输入后搜索", "无匹配", "2 / 4"]);
  });
});

const msg = (id: string, role: "user" | "assistant", parts: object[] = [], extra: object = {}) =>
  ({ info: { id, role, ...extra }, parts }) as unknown as MessageWithParts;

describe("message rules", () => {
  it("hides messages at or after the revert point", () => {
    const list = [msg("msg_a", "user"), msg("msg_b", "assistant"), msg("msg_c", "user")];
    expect(visibleMessages(list, "msg_b").map((m) => m.info.id)).toEqual(["msg_a"]);
    expect(visibleMessages(list, undefined)).toBe(list);
  });

  it("offers earlier messages only at the limit and without a search", () => {
    expect([canLoadEarlier(120, 120, ""), canLoadEarlier(119, 120, ""), canLoadEarlier(120, 120, "x")]).toEqual([true, false, false]);
  });

  it("toasts each error turn once, when it follows nothing or a shown message", () => {
    const turn = (id: string, after: string | null, text = "", kind = "session-error") => ({
      id,
      afterMessageID: after,
      text,
      time: 0,
      kind,
    });
    const turns = [turn("1", null), turn("2", "msg_a"), turn("3", "msg_gone"), turn("4", null)];
    expect(errorTurnsToShow(turns, new Set(["4"]), new Set(["msg_a"])).map((t) => t.id)).toEqual(["1", "2"]);
    expect(errorTurnToast(turn("t", null, "", "request-timeout"))).toEqual({ title: "请求超时，请稍后重试。", description: "请求超时" });
    expect(errorTurnToast(turn("e", null, "boom"))).toEqual({ title: "boom", description: "会话错误" });
    expect(errorTurnToast(turn("e", null, " "))).toEqual({ title: "会话运行失败。", description: "会话错误" });
  });

  it("restores only plain text or command messages to the composer", () => {
    expect(
      editableText(
        msg("m", "user", [
          { type: "text", text: "a" },
          { type: "text", text: "b" },
        ]),
        null,
      ),
    ).toBe("a\nb");
    expect(editableText(msg("m", "user", [{ type: "text", text: "a" }, { type: "file" }]), null)).toBeNull();
    expect(editableText(msg("m", "user", [{ type: "file" }]), "/review x")).toBe("/review x");
  });

  it("takes controls from the latest user message", () => {
    const list = [
      msg("1", "user", [], { agent: "plan", model: { providerID: "p", modelID: "m1" } }),
      msg("2", "user", [], { agent: "build", model: { providerID: "p", modelID: "m2", variant: "high" } }),
      msg("3", "assistant"),
    ];
    expect(latestControls(list)).toEqual({ agent: "build", modelRef: "p/m2", variant: "high" });
    expect(latestControls([])).toBeNull();
  });
});

describe("template sessions", () => {
  const config = {
    quillion: {
      blueprint: {
        sessions: [
          { title: "Intro", messages: [{ role: "user", text: "hi" }, { text: "hello" }] },
          { id: "t2", openOnFirstLoad: true, messages: [{ text: "x" }] },
          { id: "dropped" },
        ],
        emptyState: {
          title: "T",
          starters: [
            { kind: "prompt", title: "P", prompt: "do" },
            { kind: "weird", title: "W", prompt: "lost" },
            { kind: "action", action: "other" },
          ],
        },
        materialized: { sessions: { items: [{ sessionId: "ses_1", templateId: "t2" }] } },
      },
    },
  };

  it("parses with defaults and drops what is empty or unknown", () => {
    const b = parseBlueprint(config);
    expect(b.sessions.map((s) => [s.id, s.title, s.messages.map((m) => m.role)])).toEqual([
      ["template-session-1", "Intro", ["user", "assistant"]],
      ["t2", "", ["assistant"]],
    ]);
    expect(b.emptyState?.starters).toEqual([
      { id: "starter-1", kind: "prompt", title: "P", description: "", prompt: "do", action: undefined },
      { id: "starter-2", title: "W", description: "" },
      { id: "starter-3", kind: "action", title: "", description: "", prompt: undefined, action: undefined },
    ]);
    expect([readyCount(b), needsFirstLoadPrepare(b), starterTemplate(b)?.id]).toEqual([1, true, "t2"]);
    expect(parseBlueprint(null)).toEqual({ sessions: [], emptyState: null, materialized: { hydratedAt: null, items: [] } });
  });

  it.each([
    [[1], [2], "已准备 1 个新的模板会话，并复用了 1 个。"],
    [[1, 2], [], "已准备 2 个模板会话。"],
    [[], [1], "已打开 1 个现有模板会话。"],
    [[], [], "模板会话已就绪。"],
  ])("prepare message for %j created, %j existing", (created, existing, text) => {
    expect(prepareMessage({ created, existing })).toBe(text);
  });
});

describe("the retry notice", () => {
  it.each([
    [
      "counts down to the next attempt, rounding up",
      { attempt: 2, next: 31_500, message: "connect ECONNREFUSED" },
      10_000,
      "模型请求失败，正在重试（第 2 次）",
      "22 秒后再次尝试。",
      "connect ECONNREFUSED",
    ],
    [
      "says it is trying once the time has come",
      { attempt: 3, next: 10_000, message: "" },
      10_400,
      "模型请求失败，正在重试（第 3 次）",
      "正在再次尝试。",
      null,
    ],
    [
      "without a next time or attempt number",
      { attempt: 0, next: null, message: "overloaded" },
      0,
      "模型请求失败，正在重试",
      "正在再次尝试。",
      "overloaded",
    ],
  ])("%s", (_name, retry, now, title, next, error) => {
    const lines = retryLines(retry, now);
    expect(lines.title).toBe(title);
    expect(lines.next.startsWith(next)).toBe(true);
    expect(lines.next).toContain("停止");
    expect(lines.error).toBe(error);
  });
});
