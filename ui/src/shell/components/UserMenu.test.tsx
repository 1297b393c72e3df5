import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createStore } from "zustand/vanilla";
import { initialGateState, type GateState } from "../../account/gate";
import { UserMenu } from "./UserMenu";

const h = vi.hoisted((): { gate: unknown } => ({ gate: null }));

vi.mock("../../account/runtime", () => ({ mountedGate: () => h.gate }));
vi.mock("./UpdateMenuItem", () => ({ UpdateMenuItem: () => null }));

function fakeGate(session: GateState["session"]) {
  const store = createStore<GateState>()(() => ({ ...initialGateState, booting: false, session }));
  let finish: () => void = () => {};
  const signOut = vi.fn(
    () =>
      new Promise<void>((resolve) => {
        store.setState({ signingOut: true });
        finish = () => {
          store.setState({ signingOut: false, session: null });
          resolve();
        };
      }),
  );
  return { store, signOut, finish: () => finish() };
}

const signedIn = (displayName: string) =>
  ({ authenticated: true, token: "t".repeat(64), user: { displayName, phone: "13800000000" } }) as GateState["session"];

let root: Root;
let host: HTMLDivElement;
beforeEach(() => {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  h.gate = null;
});

describe("user menu", () => {
  it.each([
    { name: "the signed-in name and its initial", session: signedIn("林新"), text: "林新", initial: "林" },
    { name: "a latin name's initial upper-cased", session: signedIn("polly"), text: "polly", initial: "P" },
  ])("shows $name", ({ session, text, initial }) => {
    h.gate = fakeGate(session);
    act(() => root.render(<UserMenu />));
    const menu = host.querySelector('[data-testid="user-menu"]')!;
    expect(menu.querySelector("[title]")?.textContent).toBe(text);
    expect(menu.querySelector("[aria-hidden]")?.textContent).toBe(initial);
  });

  it("says 未登录 without a session, and when no gate is mounted", () => {
    h.gate = fakeGate(null);
    act(() => root.render(<UserMenu />));
    expect(host.textContent).toBe("未登录");
    h.gate = null;
    act(() => root.render(<UserMenu key="again" />));
    expect(host.textContent).toBe("未登录");
  });

  it("退出登录 signs out once, stays disabled meanwhile, and the area follows the gate to 未登录", async () => {
    const gate = fakeGate(signedIn("林新"));
    h.gate = gate;
    act(() => root.render(<UserMenu />));
    const button = [...host.querySelectorAll("button")].find((b) => b.textContent === "退出登录")!;
    await act(async () => button.click());
    expect(button.disabled).toBe(true);
    await act(async () => button.click());
    expect(gate.signOut).toHaveBeenCalledTimes(1);
    await act(async () => gate.finish());
    expect(host.textContent).toBe("未登录");
  });
});
