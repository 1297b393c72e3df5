import { afterEach, describe, expect, it, vi } from "vitest";
import { createPlatform, fileManagerLabel, setLinkHandoff } from "./platform";
import { toastStore } from "./toasts";

function fakeWindow() {
  return {
    location: { assign: vi.fn(), reload: vi.fn() },
    open: vi.fn(),
  } as unknown as Window & {
    location: { assign: ReturnType<typeof vi.fn>; reload: ReturnType<typeof vi.fn> };
    open: ReturnType<typeof vi.fn>;
  };
}

afterEach(() => {
  delete window.__LANTERNA_BRIDGE__;
  setLinkHandoff((u) => u);
});

describe("Platform in the web preview", () => {
  it.each([
    ["mailto", " MAILTO:a@b.c ", "assign"],
    ["tel", "tel:+8612345", "assign"],
    ["https", "https://example.test/x", "open"],
  ])("%s link", (_n, url, how) => {
    const win = fakeWindow();
    createPlatform(win).openLink(url);
    if (how === "assign") {
      expect(win.location.assign).toHaveBeenCalledWith(url.trim());
      expect(win.open).not.toHaveBeenCalled();
    } else {
      expect(win.open).toHaveBeenCalledWith(url, "_blank", "noopener,noreferrer");
    }
  });

  it("restart reloads the page; notify shows a toast", () => {
    const win = fakeWindow();
    const p = createPlatform(win);
    expect(p.platform).toBe("web");
    p.restart();
    expect(win.location.reload).toHaveBeenCalled();
    p.notify("已保存", "好");
    expect(toastStore.getState().toasts.at(-1)).toMatchObject({ title: "已保存", description: "好", kind: "info" });
  });
});

describe("Platform on the desktop", () => {
  it("opens links through the hand-off and the system opener; failures are swallowed", async () => {
    const shell = vi.fn().mockRejectedValue("no browser");
    window.__LANTERNA_BRIDGE__ = { invoke: vi.fn(), listen: vi.fn(), fetch: vi.fn(), shell };
    setLinkHandoff(async (u) => `${u}?handoff=1`);
    const p = createPlatform(fakeWindow());
    expect(p.platform).toBe("desktop");
    expect(() => p.openLink("https://example.test/")).not.toThrow();
    await vi.waitFor(() => expect(shell).toHaveBeenCalledWith("opener.open_url", { url: "https://example.test/?handoff=1" }));
  });

  it("restart asks the shell to relaunch", async () => {
    const shell = vi.fn().mockResolvedValue(null);
    window.__LANTERNA_BRIDGE__ = { invoke: vi.fn(), listen: vi.fn(), fetch: vi.fn(), shell };
    createPlatform(fakeWindow()).restart();
    await vi.waitFor(() => expect(shell).toHaveBeenCalledWith("process.relaunch", {}));
  });
});

describe("Platform in a served page", () => {
  const served = (shell = vi.fn().mockResolvedValue(null)) => {
    window.__LANTERNA_BRIDGE__ = { invoke: vi.fn(), listen: vi.fn(), fetch: vi.fn(), shell, served: true };
    return shell;
  };

  it("opens links in the person's browser after the hand-off, never through the host's opener", async () => {
    const shell = served();
    setLinkHandoff(async (u) => `${u}?handoff=1`);
    const win = fakeWindow();
    const p = createPlatform(win);
    expect(p.platform).toBe("desktop");
    p.openLink("https://example.test/login");
    await vi.waitFor(() => expect(win.open).toHaveBeenCalledWith("https://example.test/login?handoff=1", "_blank", "noopener,noreferrer"));
    expect(shell).not.toHaveBeenCalled();
  });

  it("mail and phone links go to the browser's own handler", () => {
    const shell = served();
    const win = fakeWindow();
    createPlatform(win).openLink("mailto:a@b.c");
    expect(win.location.assign).toHaveBeenCalledWith("mailto:a@b.c");
    expect(shell).not.toHaveBeenCalled();
  });
});

describe("file manager wording", () => {
  it.each([
    ["MacIntel", "在 Finder 中显示"],
    ["Win32", "在资源管理器中显示"],
    ["Linux x86_64", "在文件管理器中显示"],
    ["", "在文件管理器中显示"],
  ])("%s", (platform, label) => {
    expect(fileManagerLabel("显示", { platform, userAgent: "" } as Navigator)).toBe(label);
  });
});
