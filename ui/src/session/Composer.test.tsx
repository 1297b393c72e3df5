import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { EngineConnection } from "../engine/connection";
import { interfaceStore } from "../core/store/appStore";
import { Composer } from "./Composer";
import type { JpegEncoder } from "./composer/attachments";
import type { ChatActions } from "./contracts";

vi.mock("./api/queries", () => {
  const q = (key: string, data: unknown) => ({ queryKey: ["test", key], queryFn: async () => data });
  return {
    agentsQuery: () =>
      q("agents", [
        { name: "build", mode: "primary" },
        { name: "plan", mode: "primary", description: "Plans" },
      ]),
    commandsQuery: () =>
      q("commands", [
        { id: "1", name: "init", description: "Create AGENTS.md" },
        { id: "2", name: "review", description: "Review changes" },
        { id: "3", name: "pdf", description: "Reverse a PDF", source: "skill" },
      ]),
    modelsQuery: () =>
      q("models", [{ providerID: "openai", providerName: "OpenAI", modelID: "gpt", name: "GPT", variants: ["low", "high"] }]),
    filesQuery: (_c: unknown, query: string) => q(`files:${query}`, []),
    providersQuery: () =>
      q("providers", {
        providers: [{ id: "openai", name: "OpenAI", models: { gpt: { name: "GPT", variants: { low: {}, high: {} } } } }],
        default: {},
        connected: null,
      }),
    configQuery: () => q("config", {}),
    engineWarmupQuery: () => q("warmup", true),
  };
});

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const connection: EngineConnection = {
  workspace: { id: "w1", name: "w", path: "/w", preset: "" },
  baseUrl: "http://127.0.0.1:1",
  directory: "/w",
  auth: null,
};

let root: Root | null = null;
let host: HTMLElement;

function actions(over: Partial<ChatActions> = {}): ChatActions {
  return {
    send: vi.fn(async () => true),
    stop: vi.fn(async () => {}),
    resend: vi.fn(),
    regenerate: vi.fn(),
    answerPermission: vi.fn(),
    answerQuestion: vi.fn(),
    dismissQuestion: vi.fn(),
    createSession: vi.fn(async () => null),
    renameSession: vi.fn(),
    deleteSession: vi.fn(),
    interruptionBusy: false,
    ...over,
  };
}

async function render(
  a: ChatActions,
  sessionId: string | null = "ses_1",
  options: { connection?: EngineConnection | null; encodeJpeg?: JpegEncoder } = {},
) {
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  const qc = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  await act(async () => {
    root!.render(
      <QueryClientProvider client={qc}>
        <Composer
          connection={options.connection === undefined ? connection : options.connection}
          sessionId={sessionId}
          recentFiles={[]}
          actions={a}
          encodeJpeg={options.encodeJpeg}
        />
      </QueryClientProvider>,
    );
  });
  await act(async () => new Promise((r) => setTimeout(r, 0)));
}

const box = () => host.querySelector<HTMLTextAreaElement>('textarea[aria-label="给 Lanterna 发送消息"]')!;
const buttonNamed = (name: string) =>
  [...host.querySelectorAll("button")].find((b) => (b.getAttribute("aria-label") ?? b.textContent)?.trim() === name);

async function type(value: string) {
  await act(async () => {
    const el = box();
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(el, value);
    el.setSelectionRange(value.length, value.length);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function paste(data: { text?: string; files?: File[] }) {
  await act(async () => {
    const event = new Event("paste", { bubbles: true, cancelable: true }) as Event & { clipboardData: unknown };
    event.clipboardData = { files: data.files ?? [], getData: (t: string) => (t === "text/plain" ? (data.text ?? "") : "") };
    box().dispatchEvent(event);
  });
  await act(async () => new Promise((r) => setTimeout(r, 0)));
}

async function key(init: KeyboardEventInit) {
  await act(async () => {
    box().dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }));
  });
}

beforeEach(() => {
  interfaceStore().getState().resetAfterAuthExit();
});
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  host?.remove();
});

describe("composer", () => {
  it("typing / then rev lists the matching commands; Enter applies the first as a chip and sends it", async () => {
    const a = actions();
    await render(a);
    await type("/");
    expect(host.querySelectorAll('[role="option"]')).toHaveLength(3);
    await type("/rev");
    const options = [...host.querySelectorAll('[role="option"]')].map((o) => o.textContent);
    expect(options).toEqual(["/reviewReview changes", "/pdfReverse a PDF"]);
    expect(box().getAttribute("aria-activedescendant")).toBe(host.querySelector('[role="option"]')!.id);
    await key({ key: "Enter" });
    expect(host.querySelector('[role="listbox"]')).toBeNull();
    expect(box().value).toBe("");
    expect(buttonNamed("移除 /review")).toBeDefined();
    await type("the diff");
    await key({ key: "Enter" });
    expect(a.send).toHaveBeenCalledWith(
      expect.objectContaining({ sessionId: "ses_1", text: "/review the diff", controls: { agent: null, modelRef: null, variant: null } }),
    );
    expect(box().value).toBe("");
    expect(buttonNamed("移除 /review")).toBeUndefined();
  });

  it("does not send while an input method is composing", async () => {
    const a = actions();
    await render(a);
    await type("你好");
    await key({ key: "Enter", isComposing: true });
    await key({ key: "Enter", keyCode: 229 });
    expect(a.send).not.toHaveBeenCalled();
    await key({ key: "Enter" });
    expect(a.send).toHaveBeenCalledTimes(1);
  });

  it("keeps the text when sending is refused, as the session's draft", async () => {
    const a = actions({ send: vi.fn(async () => false) });
    await render(a);
    await type("keep me");
    await act(async () => buttonNamed("发送")!.click());
    expect(a.send).toHaveBeenCalled();
    expect(box().value).toBe("keep me");
    // The draft of the session comes back when the composer mounts again.
    act(() => root?.unmount());
    host.remove();
    await render(actions());
    expect(box().value).toBe("keep me");
  });

  it("collapses an 11-line paste and expands it when sending", async () => {
    const a = actions();
    await render(a, "ses_paste");
    const pasted = Array.from({ length: 11 }, (_, i) => `row ${i}`).join("\n");
    await paste({ text: pasted });
    expect(box().value).toBe("[pasted text 1]");
    expect(host.querySelector('[role="group"][aria-label="[pasted text 1]"]')?.textContent).toContain("11 行");
    await key({ key: "Enter" });
    expect(a.send).toHaveBeenCalledWith(expect.objectContaining({ text: pasted }));
  });

  it("turns into a stop button while it follows a run of the session", async () => {
    const a = actions();
    await render(a);
    act(() => interfaceStore().getState().setActiveRunSessionId("ses_1"));
    expect(buttonNamed("发送")).toBeUndefined();
    await act(async () => buttonNamed("停止")!.click());
    expect(a.stop).toHaveBeenCalledWith("ses_1");
  });

  it("offers the reasoning picker for a model with variants, labelled in order", async () => {
    await render(actions());
    const select = host.querySelector<HTMLSelectElement>('select[aria-label="推理强度"]')!;
    expect([...select.options].map((o) => o.textContent)).toEqual(["Provider default", "Light", "Deep"]);
  });

  it("attaches a pasted large PNG re-encoded as JPEG and sends it", async () => {
    const a = actions();
    const encode = vi.fn<JpegEncoder>(async () => new Blob([new Uint8Array(1000)], { type: "image/jpeg" }));
    await render(a, "ses_img", { encodeJpeg: encode });
    URL.createObjectURL = vi.fn(() => "blob:preview");
    URL.revokeObjectURL = vi.fn();
    await paste({ files: [new File([new Uint8Array(2_000_000)], "shot.png", { type: "image/png" })] });
    const list = host.querySelector('ul[aria-label="附件"]');
    expect(list?.textContent).toContain("shot.jpg");
    await key({ key: "Enter" });
    const sent = vi.mocked(a.send).mock.calls[0][0];
    expect(sent.attachments.map((x) => [x.name, x.mimeType, x.size, x.kind])).toEqual([["shot.jpg", "image/jpeg", 1000, "image"]]);
  });

  it("attaches a file chosen in the attachment chooser and sends it", async () => {
    const a = actions();
    await render(a, "ses_chosen");
    URL.createObjectURL = vi.fn(() => "blob:preview");
    URL.revokeObjectURL = vi.fn();
    const chooser = host.querySelector<HTMLInputElement>('input[type="file"][aria-label="选择附件文件"]')!;
    const file = new File([new Uint8Array(10)], "dot.png", { type: "image/png" });
    Object.defineProperty(chooser, "files", { value: [file], configurable: true });
    await act(async () => {
      chooser.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(host.querySelector('ul[aria-label="附件"]')?.textContent).toContain("dot.png");
    await type("What is this?");
    await key({ key: "Enter" });
    const sent = vi.mocked(a.send).mock.calls[0][0];
    expect(sent.attachments.map((x) => [x.name, x.mimeType, x.kind])).toEqual([["dot.png", "image/png", "image"]]);
  });

  it("asks for a workspace before files are pasted", async () => {
    await render(actions(), "ses_nows", { connection: null });
    await paste({ files: [new File(["x"], "a.png", { type: "image/png" })] });
    expect(host.querySelector('[role="status"]')?.textContent).toContain("粘贴文件前请先连接工作区。");
    expect(host.querySelector('ul[aria-label="附件"]')).toBeNull();
  });

  it("warns when a local path is pasted into a remote workspace", async () => {
    const remote = { ...connection, workspace: { ...connection.workspace, workspaceType: "remote" as const } };
    await render(actions(), "ses_remote", { connection: remote });
    await paste({ text: "/Users/me/report.pdf" });
    const status = host.querySelector('[role="status"]');
    expect(status?.textContent).toContain("当前工作线程在远端运行。");
    expect(status?.querySelector("button")?.textContent).toBe("上传到共享收件箱");
  });
});
