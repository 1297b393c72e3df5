import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { QuillionServerClient } from "../../server/client";
import { QuillionServerError } from "../../server/errors";
import type { SettingsContext } from "../context";
import MessagingSection from "./MessagingSection";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;

afterEach(() => {
  act(() => root?.unmount());
  root = null;
  document.body.innerHTML = "";
});

const SECRET = "s3cret-typed-value";

/** A server whose messaging answers are given per call; the router's own answers by default. */
function fakeServer(overrides: Partial<Record<keyof QuillionServerClient, unknown>> = {}) {
  const feishu = [{ id: "bot", appId: "cli_1", appSecret: "********", enabled: true, running: true, dmPolicy: "open" }];
  const server = {
    getConfig: vi.fn(async () => ({ quillion: { messaging: { enabled: true } } })),
    patchConfig: vi.fn(async () => ({})),
    messagingHealth: vi.fn(async () => ({
      ok: true,
      status: 200,
      json: { ok: true, channels: { feishu: { identities: 1 } }, activity: { date: "2026-12-14", inbound: 9, outbound: 4 } },
    })),
    listFeishuIdentities: vi.fn(async () => ({ items: feishu })),
    listDingTalkIdentities: vi.fn(async () => ({ items: [] })),
    listWechatIdentities: vi.fn(async () => ({ items: [] })),
    listBindings: vi.fn(async () => ({ items: [] as unknown[] })),
    setBinding: vi.fn(async () => ({ ok: true })),
    saveFeishuIdentity: vi.fn(async () => ({ ok: true })),
    sendTestMessage: vi.fn(async () => ({ ok: true, attempted: 1, sent: 1 })),
    startWechatLogin: vi.fn(async () => ({ ok: true, id: "wx", sessionKey: "k1", qrcode: "data:image/png;base64,iVBORw0KGgo=" })),
    waitWechatLogin: vi.fn(async () => ({ ok: true, connected: false, message: "the QR code expired; start the sign-in again" })),
    ...overrides,
  };
  return server;
}

async function mount(server: ReturnType<typeof fakeServer> | null) {
  const qc = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  const ctx = {
    connection: { workspace: { id: "ws", name: "w", path: "/w", preset: "starter" }, baseUrl: "http://e", directory: "/w", auth: null },
    engine: {},
    scope: server ? { baseUrl: "http://s", token: null, hostToken: null, workspaceId: "ws", source: "local" } : null,
    server: server as unknown as QuillionServerClient | null,
  } as unknown as SettingsContext;
  const el = document.createElement("div");
  document.body.appendChild(el);
  root = createRoot(el);
  await act(async () =>
    root!.render(
      <QueryClientProvider client={qc}>
        <MessagingSection ctx={ctx} />
      </QueryClientProvider>,
    ),
  );
  await act(async () => new Promise((r) => setTimeout(r, 0)));
}

const text = () => document.body.textContent ?? "";
const testId = (id: string) => document.querySelector(`[data-testid="${id}"]`)?.textContent;
const form = (label: string) => document.querySelector(`form[aria-label="${label}"]`) as HTMLFormElement;

function type(input: HTMLInputElement | HTMLSelectElement, value: string) {
  const proto = input instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(input, value);
  input.dispatchEvent(new Event(input instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
}

const field = (f: HTMLFormElement, label: string) =>
  [...f.querySelectorAll("label")].find((l) => l.textContent?.startsWith(label))!.querySelector("input, select") as HTMLInputElement;

describe("messaging section", () => {
  it("says so when the workspace has no server scope", async () => {
    await mount(null);
    expect(text()).toContain("此 workspace 不可用 Lanterna 消息作用域。");
  });

  it("shows the overview: on, reachable, identities and today's counts", async () => {
    await mount(fakeServer());
    expect(testId("messaging-enabled")).toBe("已开启");
    expect(testId("messaging-router")).toBe("可访问");
    expect(testId("messaging-identities")).toBe("1");
    expect(testId("messaging-inbound")).toBe("9");
    expect(testId("messaging-outbound")).toBe("4");
    expect(text()).toContain("关闭消息");
  });

  it("keeps the identities and the rest on screen when the router is down", async () => {
    const down = new QuillionServerError({ status: 503, code: "messaging_unavailable", message: "The messaging bridge does not answer" });
    await mount(
      fakeServer({
        messagingHealth: vi.fn(async () => ({ ok: false, status: 503, json: { code: "messaging_unavailable" } })),
        listDingTalkIdentities: vi.fn(async () => Promise.reject(down)),
      }),
    );
    expect(testId("messaging-router")).toBe("不可访问");
    expect(text()).toContain("The messaging bridge does not answer");
    expect(text()).toContain("cli_1");
    expect(text()).toContain("投递测试");
  });

  it("saves a Feishu identity, clears the typed secret and never shows it", async () => {
    const server = fakeServer();
    await mount(server);
    const f = form("添加飞书身份");
    await act(async () => {
      type(field(f, "App ID"), "cli_2");
      type(field(f, "App Secret"), SECRET);
    });
    await act(async () => f.requestSubmit());
    expect(server.saveFeishuIdentity).toHaveBeenCalledWith("ws", expect.objectContaining({ appId: "cli_2", appSecret: SECRET }));
    expect(field(form("添加飞书身份"), "App Secret").value).toBe("");
    expect(document.body.innerHTML).not.toContain(SECRET);
    expect(text()).not.toContain("********");
  });

  it("refuses an identity without its secret before calling the server", async () => {
    const server = fakeServer();
    await mount(server);
    const f = form("添加飞书身份");
    await act(async () => type(field(f, "App ID"), "cli_2"));
    await act(async () => f.requestSubmit());
    expect(server.saveFeishuIdentity).not.toHaveBeenCalled();
    expect(text()).toContain("请填写 App ID 和 App Secret。");
  });

  it.each([
    [{ ok: true, attempted: 1, sent: 1 }, "已发送 1/1"],
    [{ ok: false, attempted: 1, sent: 0, reason: "feishu: 500 platform down" }, "已发送 0/1 · feishu: 500 platform down"],
  ])("sends the outbound test and shows its result line (%j)", async (answer, line) => {
    const server = fakeServer({ sendTestMessage: vi.fn(async () => answer) });
    await mount(server);
    const f = form("发送测试消息");
    await act(async () => {
      type(field(f, "Peer ID"), " ou_1 ");
      type(field(f, "消息内容"), "hi");
    });
    await act(async () => f.requestSubmit());
    expect(server.sendTestMessage).toHaveBeenCalledWith(
      "ws",
      expect.objectContaining({ channel: "feishu", text: "hi", peerId: "ou_1", autoBind: false }),
    );
    expect(testId("send-result")).toBe(line);
  });

  it("shows the WeChat QR code from the answer, and the wait's own message when not connected", async () => {
    const server = fakeServer();
    await mount(server);
    const connect = [...document.querySelectorAll("button")].find((b) => b.textContent === "连接微信")!;
    await act(async () => connect.click());
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(text()).toContain("微信二维码已生成。");
    expect(document.querySelector('img[alt="微信登录二维码"]')?.getAttribute("src")).toBe("data:image/png;base64,iVBORw0KGgo=");
    const finish = [...document.querySelectorAll("button")].find((b) => b.textContent === "完成连接")!;
    await act(async () => finish.click());
    expect(server.waitWechatLogin).toHaveBeenCalledWith("ws", { sessionKey: "k1", id: "wx" });
    expect(text()).toContain("the QR code expired; start the sign-in again");
  });

  it("draws a QR code image when the answer gives the sign-in link rather than an image", async () => {
    const link = "https://liteapp.weixin.qq.com/q/7GiQu1?qrcode=abc&bot_type=3";
    await mount(
      fakeServer({ startWechatLogin: vi.fn(async () => ({ ok: true, id: "wx", sessionKey: "k2", qrcode: "abc", qrcodeUrl: link })) }),
    );
    const connect = [...document.querySelectorAll("button")].find((b) => b.textContent === "连接微信")!;
    await act(async () => connect.click());
    const img = async () => document.querySelector('img[alt="微信登录二维码"]');
    for (let i = 0; i < 50 && !(await img()); i++) await act(async () => new Promise((r) => setTimeout(r, 20)));
    const src = (await img())?.getAttribute("src") ?? "";
    expect(src.startsWith("data:image/png;base64,")).toBe(true);
    expect(src).not.toContain(link);
  });

  it("lists peer bindings and saves one only with a peer id", async () => {
    const server = fakeServer({
      listBindings: vi.fn(async () => ({
        items: [{ channel: "feishu", identityId: "bot", peerId: "ou_alice", directory: "/w/docs", updatedAt: 1_700_000_000_000 }],
      })),
    });
    await mount(server);
    expect(text()).toContain("ou_alice");
    expect(text()).toContain("/w/docs");
    const f = form("保存 Peer 绑定");
    await act(async () => f.requestSubmit());
    expect(server.setBinding).not.toHaveBeenCalled();
    expect(text()).toContain("请填写 Peer ID。");
    await act(async () => {
      type(field(f, "身份"), "bot");
      type(field(f, "Peer ID"), " ou_bob ");
    });
    await act(async () => f.requestSubmit());
    expect(server.setBinding).toHaveBeenCalledWith("ws", { channel: "feishu", identityId: "bot", peerId: "ou_bob", directory: "" });
    expect(text()).toContain("Peer 绑定已保存。");
  });
});
