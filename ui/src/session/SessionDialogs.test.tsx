import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { closeDialog, dialogStore, openDialog } from "../core/dialogs";
import type { EngineConnection } from "../engine/connection";
import { SessionDialogs } from "./SessionDialogs";

interface Actions {
  renameSession: (id: string, title: string) => Promise<void>;
  deleteSession: (id: string) => Promise<void>;
}
const h = vi.hoisted((): Actions => ({ renameSession: async () => {}, deleteSession: async () => {} }));

const connection: EngineConnection = {
  workspace: { id: "w1", name: "w", path: "/w", preset: "" },
  baseUrl: "http://127.0.0.1:1",
  directory: "/w",
  auth: null,
};

vi.mock("../core/useEngineConnection", () => ({ useEngineConnection: () => connection }));
vi.mock("./api/actions", () => ({
  useChatActions: () => ({
    renameSession: (id: string, t: string) => h.renameSession(id, t),
    deleteSession: (id: string) => h.deleteSession(id),
  }),
}));
vi.mock("../core/queries", async (original) => ({
  ...(await original<typeof import("../core/queries")>()),
  sessionsQuery: () => ({ queryKey: ["t", "sessions"], queryFn: async () => [{ id: "s1", title: "周报草稿" }] }),
}));

let root: Root;
let host: HTMLDivElement;
let opener: HTMLButtonElement;

async function flush() {
  for (let i = 0; i < 5; i++) await act(async () => await new Promise((r) => setTimeout(r, 0)));
}

/** Focus comes back on a timer of the dialog library's; wait for it rather than for a fixed number of ticks. */
async function focusReturned(): Promise<Element | null> {
  for (let i = 0; i < 50 && document.activeElement !== opener; i++) await act(async () => await new Promise((r) => setTimeout(r, 10)));
  return document.activeElement;
}

function dialog(): HTMLElement | null {
  return document.querySelector('[role="dialog"], [role="alertdialog"]');
}

function button(name: string): HTMLButtonElement {
  const found = [...(dialog()?.querySelectorAll("button") ?? [])].find((b) => b.textContent === name);
  if (!found) throw new Error(`no button ${name}`);
  return found;
}

function type(input: HTMLInputElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  setter.call(input, value);
  input.dispatchEvent(new Event("input", { bubbles: true }));
}

async function open(kind: "rename-session" | "delete-session") {
  opener.focus();
  await act(async () => openDialog(kind, "s1"));
  await flush();
}

beforeEach(() => {
  host = document.createElement("div");
  document.body.append(host);
  opener = document.createElement("button");
  opener.textContent = "更多";
  document.body.append(opener);
  root = createRoot(host);
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  act(() =>
    root.render(
      <QueryClientProvider client={client}>
        <SessionDialogs />
      </QueryClientProvider>,
    ),
  );
});

afterEach(() => {
  act(() => closeDialog());
  act(() => root.unmount());
  host.remove();
  opener.remove();
});

describe("session dialogs", () => {
  it("rename shows the current title, saves the typed one on Enter, and gives focus back to the opener", async () => {
    const calls: [string, string][] = [];
    h.renameSession = async (id, title) => void calls.push([id, title]);
    await open("rename-session");
    const input = dialog()!.querySelector("input")!;
    expect(input.value).toBe("周报草稿");
    expect(document.activeElement).toBe(input);
    await act(async () => type(input, "周报终稿"));
    await act(async () => input.form!.requestSubmit());
    await flush();
    expect(calls).toEqual([["s1", "周报终稿"]]);
    expect(dialog()).toBeNull();
    expect(dialogStore.getState().open).toBeNull();
    expect(await focusReturned()).toBe(opener);
  });

  it("rename refuses an empty title and keeps the dialog; a failed save shows the error and keeps the typed title", async () => {
    const calls: string[] = [];
    h.renameSession = async (_id, title) => {
      calls.push(title);
      throw new Error("会话不存在");
    };
    await open("rename-session");
    const input = dialog()!.querySelector("input")!;
    await act(async () => type(input, "   "));
    await act(async () => input.form!.requestSubmit());
    await flush();
    expect(calls).toEqual([]);
    expect(dialog()!.querySelector('[role="alert"]')?.textContent).toBeTruthy();
    await act(async () => type(input, "新标题"));
    await act(async () => input.form!.requestSubmit());
    await flush();
    expect(calls).toEqual(["新标题"]);
    expect(dialog()!.querySelector('[role="alert"]')?.textContent).toContain("会话不存在");
    expect(input.value).toBe("新标题");
  });

  it("delete names the session, deletes only on confirmation, and Escape leaves it untouched", async () => {
    const deleted: string[] = [];
    h.deleteSession = async (id) => void deleted.push(id);
    await open("delete-session");
    expect(dialog()!.getAttribute("role")).toBe("alertdialog");
    expect(dialog()!.textContent).toContain("删除 周报草稿 及其全部消息。");
    await act(async () => document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    await flush();
    expect(dialog()).toBeNull();
    expect(deleted).toEqual([]);

    await open("delete-session");
    await act(async () => button("删除会话").click());
    await flush();
    expect(deleted).toEqual(["s1"]);
    expect(dialog()).toBeNull();
  });

  it("a failed delete keeps the dialog open with the reason", async () => {
    h.deleteSession = async () => {
      throw new Error("引擎不可用");
    };
    await open("delete-session");
    await act(async () => button("删除会话").click());
    await flush();
    expect(dialog()!.querySelector('[role="alert"]')?.textContent).toContain("引擎不可用");
    expect(button("删除会话").disabled).toBe(false);
  });
});
