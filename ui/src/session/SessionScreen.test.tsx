import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { EngineConnection } from "../engine/connection";
import { interfaceStore } from "../core/store/appStore";
import { toastStore } from "../core/toasts";
import type { ChatActions, MessageWithParts } from "./contracts";
import type { MessageListProps } from "./render/MessageList";
import { NewSessionScreen, SessionScreen } from "./SessionScreen";

interface Fixture {
  engine: unknown;
  listProps: MessageListProps | null;
  sessions: unknown[];
  messages: unknown[];
  permissions: unknown[];
  actions: ChatActions | null;
}

const h = vi.hoisted((): Fixture => ({ engine: null, listProps: null, sessions: [], messages: [], permissions: [], actions: null }));

const connection: EngineConnection = {
  workspace: { id: "w1", name: "w", path: "/w", preset: "" },
  baseUrl: "http://127.0.0.1:1",
  directory: "/w",
  auth: null,
};

vi.mock("../core/useEngineConnection", async (original) => ({
  ...(await original<typeof import("../core/useEngineConnection")>()),
  useEngineConnection: () => connection,
}));
vi.mock("./screen/navigation", () => ({ useOpenSession: () => () => {} }));
// The screen renders outside a router here: its links are plain anchors.
vi.mock("@tanstack/react-router", async (original) => ({
  ...(await original<typeof import("@tanstack/react-router")>()),
  Link: ({ children, className, title }: { children: React.ReactNode; className?: string; title?: string }) => (
    <a className={className} title={title}>
      {children}
    </a>
  ),
}));
vi.mock("./screen/templates", () => ({
  loadBlueprint: async () => null,
  prepareTemplates: async () => ({ message: "", openSessionId: null }),
  claimFirstLoad: () => false,
}));
vi.mock("./api/actions", () => ({ useChatActions: () => h.actions }));
vi.mock("../core/queries", async (original) => {
  const real = await original<typeof import("../core/queries")>();
  return {
    ...real,
    desktopOnly: () => true,
    engineQuery: () => ({ queryKey: ["t", "engine"], queryFn: async () => h.engine }),
    sessionsQuery: () => ({ queryKey: ["t", "sessions"], queryFn: async () => h.sessions }),
    messagesQuery: (_c: unknown, id: string, limit = 120) => ({ queryKey: ["t", "messages", id, limit], queryFn: async () => h.messages }),
  };
});
vi.mock("./api/queries", () => {
  const q = (key: string, data: () => unknown) => ({ queryKey: ["t", key], queryFn: async () => data() });
  return {
    permissionsQuery: () => q("permissions", () => h.permissions),
    questionsQuery: () => q("questions", () => []),
    todosQuery: () => q("todos", () => []),
    agentsQuery: () =>
      q("agents", () => [
        { name: "build", mode: "primary" },
        { name: "Build", mode: "primary" },
      ]),
    commandsQuery: () => q("commands", () => [{ id: "1", name: "pdf", source: "skill" }]),
    modelsQuery: () => q("models", () => []),
    filesQuery: () => q("files", () => []),
    providersQuery: () => q("providers", () => ({ providers: [], default: {}, connected: null })),
    configQuery: () => q("config", () => ({})),
    engineWarmupQuery: () => q("warmup", () => true),
  };
});
vi.mock("./render/MessageList", () => ({
  MessageList: (props: MessageListProps) => {
    h.listProps = props;
    return (
      <div role="log">
        {props.messages.map((m) => (
          <div key={m.info.id} role="article" aria-label={m.info.id} />
        ))}
      </div>
    );
  },
  TodoPanel: () => null,
}));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const text = (id: string, role: "user" | "assistant", body: string): MessageWithParts =>
  ({ info: { id, role, sessionID: "ses_1" }, parts: [{ id: `p${id}`, type: "text", text: body }] }) as unknown as MessageWithParts;

let root: Root | null = null;
let host: HTMLElement;

async function render(node: React.ReactNode) {
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  const qc = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  await act(async () => root!.render(<QueryClientProvider client={qc}>{node}</QueryClientProvider>));
  await act(async () => new Promise((r) => setTimeout(r, 10)));
}

const windowKey = (init: KeyboardEventInit) =>
  act(async () => {
    window.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }));
  });

beforeEach(() => {
  interfaceStore().getState().resetAfterAuthExit();
  toastStore.setState({ toasts: [] });
  h.listProps = null;
  h.engine = { running: true, baseUrl: "http://127.0.0.1:1", projectDir: "/w", opencodeUsername: null, opencodePassword: null };
  h.sessions = [
    { id: "ses_1", title: "New session - 2026-01-02T03:04:05.678Z", revert: { messageID: "msg_4" } },
    { id: "ses_child", parentID: "ses_1", title: "child" },
  ];
  h.messages = [
    text("msg_1", "user", "alpha"),
    text("msg_2", "assistant", "beta alpha"),
    text("msg_3", "user", "gamma"),
    text("msg_4", "user", "alpha late"),
  ];
  h.permissions = [];
  h.actions = {
    send: vi.fn(async () => true),
    stop: vi.fn(),
    resend: vi.fn(),
    regenerate: vi.fn(),
    answerPermission: vi.fn(),
    answerQuestion: vi.fn(),
    dismissQuestion: vi.fn(),
    createSession: vi.fn(),
    renameSession: vi.fn(),
    deleteSession: vi.fn(),
    interruptionBusy: false,
  } satisfies ChatActions;
});
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  host?.remove();
});

describe("session screen", () => {
  it("titles an engine default title as new, counts distinct agents and hides reverted messages", async () => {
    await render(<SessionScreen sessionId="ses_1" />);
    expect(host.querySelector("h1")?.textContent).toBe("新会话");
    expect(host.querySelector('[aria-label="工作区能力"]')?.textContent).toBe("Skills 1MCP 0Agents 1");
    expect(h.listProps?.messages.map((m) => m.info.id)).toEqual(["msg_1", "msg_2", "msg_3"]);
  });

  it("searches with Ctrl+F, moves with Ctrl+G and Shift, and closes with Escape", async () => {
    await render(<SessionScreen sessionId="ses_1" />);
    await windowKey({ key: "f", ctrlKey: true });
    const field = host.querySelector<HTMLInputElement>('input[aria-label="搜索会话内容"]')!;
    expect(host.querySelector('[role="search"]')?.textContent).toContain("输入后搜索");
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(field, "ALPHA");
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    const counter = () => host.querySelector('[role="search"] [aria-live]')?.textContent;
    expect(counter()).toBe("1 / 2");
    expect(interfaceStore().getState().selectedMessageId).toBe("msg_1");
    expect([...(h.listProps?.search?.matchIds ?? [])]).toEqual(["msg_1", "msg_2"]);
    await windowKey({ key: "g", ctrlKey: true });
    expect(counter()).toBe("2 / 2");
    await windowKey({ key: "g", ctrlKey: true, shiftKey: true });
    expect(counter()).toBe("1 / 2");
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(field, "zzz");
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(counter()).toBe("无匹配");
    await windowKey({ key: "Escape" });
    expect(host.querySelector('[role="search"]')).toBeNull();
  });

  it("shows the permission card for a child session's request", async () => {
    h.permissions = [
      { id: "per_other", sessionID: "ses_else", permission: "bash", patterns: [], metadata: {}, always: [], receivedAt: 0 },
      { id: "per_1", sessionID: "ses_child", permission: "edit", patterns: ["a.ts"], metadata: {}, always: [], receivedAt: 0 },
    ];
    await render(<SessionScreen sessionId="ses_1" />);
    const card = host.querySelector('[role="region"]');
    expect(card?.querySelector("h2")?.textContent).toBe("需要授权");
    expect(card?.textContent).toContain("a.ts");
  });

  it("puts an edited message back into the composer", async () => {
    await render(<SessionScreen sessionId="ses_1" />);
    await act(async () => h.listProps!.onEdit!(text("msg_1", "user", "alpha")));
    expect(host.querySelector("textarea")?.value).toBe("alpha");
    expect(host.querySelector('[role="status"]')?.textContent).toContain("已将消息恢复到输入框。");
  });

  it("shows each error turn once as a toast", async () => {
    await render(<SessionScreen sessionId="ses_1" />);
    act(() => interfaceStore().getState().appendSessionErrorTurn("ses_1", { text: "", kind: "session-error", afterMessageID: "msg_2" }));
    act(() => interfaceStore().getState().appendSessionErrorTurn("ses_1", { text: "boom", kind: "session-error" }));
    const titles = toastStore.getState().toasts.map((t) => [t.title, t.description]);
    expect(titles).toEqual([
      ["会话运行失败。", "会话错误"],
      ["boom", "会话错误"],
    ]);
  });

  it("says so while the local engine is down, and keeps what was typed", async () => {
    const down = "本地运行时意外停止，正在重新启动。输入框中的内容会保留。";
    await render(<SessionScreen sessionId="ses_1" />);
    expect(host.textContent).not.toContain(down);
    act(() => root!.unmount());
    host.remove();
    h.engine = { running: false, baseUrl: "http://127.0.0.1:1", projectDir: "/w", opencodeUsername: null, opencodePassword: null };
    await render(<SessionScreen sessionId="ses_1" />);
    expect(host.querySelector('[role="status"]')?.textContent).toBe(down);
    await act(async () => interfaceStore().getState().setComposerText("draft kept"));
    const box = host.querySelector<HTMLTextAreaElement>('textarea[aria-label="给 Lanterna 发送消息"]');
    expect([box?.value, box?.disabled]).toEqual(["draft kept", false]);
  });

  it("greets on the empty screen", async () => {
    await render(<NewSessionScreen />);
    expect(host.textContent).toContain("下午好，朋友");
    expect(host.textContent).toContain("描述你的目标，我帮你完成");
    expect(host.querySelector('textarea[aria-label="给 Lanterna 发送消息"]')).not.toBeNull();
    // The engine here offers no model: the composer points at where one is connected.
    expect(host.textContent).toContain("没有可用的模型 · 连接模型服务");
  });
});
