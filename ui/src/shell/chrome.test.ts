import { afterEach, describe, expect, it, vi } from "vitest";
import { shouldStartDrag, windowChrome } from "./chrome";
import { applyTheme } from "../core/theme";
import { applyZoom, FONT_SIZE_VAR } from "./zoomApply";
import { readSidebarOpen, sidebarCookie } from "./sidebarCookie";

afterEach(() => {
  delete window.__LANTERNA_BRIDGE__;
  document.body.innerHTML = "";
  document.documentElement.removeAttribute("style");
  vi.unstubAllGlobals();
});

describe("window chrome", () => {
  it.each([
    [true, true, false, "macos-custom"],
    [true, true, true, "macos-custom"],
    [true, false, true, "frameless"],
    [true, false, false, null],
    [false, false, true, null],
    [false, true, false, null],
  ])("desktop=%s macos=%s hidden=%s -> %s", (desktop, macos, hidden, expected) => {
    expect(windowChrome(desktop, macos, hidden)).toBe(expected);
  });
});

describe("drag regions", () => {
  document.body.innerHTML = "";
  function el(html: string, selector: string) {
    document.body.innerHTML = html;
    return document.querySelector(selector)!;
  }

  it.each([
    ["plain area", "<div><span id=t>x</span></div>", true],
    ["button", "<button><span id=t>x</span></button>", false],
    ["link", "<a href='#'><b id=t>x</b></a>", false],
    ["input", "<input id=t>", false],
    ["textarea", "<textarea id=t></textarea>", false],
    ["select", "<select id=t><option>a</option></select>", false],
    ["label", "<label id=t>x</label>", false],
    ["summary", "<details><summary id=t>x</summary></details>", false],
    ["role=button", "<div role=button><i id=t>x</i></div>", false],
    ["role=menuitem", "<div role=menuitem id=t>x</div>", false],
    ["editable", "<div contenteditable=true><p id=t>x</p></div>", false],
    ["button slot", "<div data-slot=button id=t>x</div>", false],
    ["marked not a drag region", "<header data-no-drag><h1 id=t>x</h1></header>", false],
  ])("%s", (_n, html, expected) => {
    const target = el(html, "#t");
    expect(shouldStartDrag({ button: 0, target, clientY: 5 }, "frameless", 0)).toBe(expected);
  });

  it("only the primary button, only with a chrome value", () => {
    const target = el("<div id=t></div>", "#t");
    expect(shouldStartDrag({ button: 2, target, clientY: 5 }, "frameless", 0)).toBe(false);
    expect(shouldStartDrag({ button: 0, target, clientY: 5 }, null, 0)).toBe(false);
  });

  it("macOS: below the window-controls block starts no drag", () => {
    const target = el("<div id=t></div>", "#t");
    expect(shouldStartDrag({ button: 0, target, clientY: 20 }, "macos-custom", 40)).toBe(true);
    expect(shouldStartDrag({ button: 0, target, clientY: 41 }, "macos-custom", 40)).toBe(false);
    expect(shouldStartDrag({ button: 0, target, clientY: 400 }, "macos-custom", 0)).toBe(true);
    expect(shouldStartDrag({ button: 0, target, clientY: 400 }, "frameless", 40)).toBe(true);
  });
});

describe("theme", () => {
  it.each([
    ["dark", false, "dark"],
    ["light", true, "light"],
    ["system", true, "dark"],
    ["system", false, "light"],
  ] as const)("%s with platform dark=%s applies %s", (mode, platformDark, expected) => {
    vi.spyOn(window, "matchMedia").mockReturnValue({ matches: platformDark } as MediaQueryList);
    applyTheme(mode);
    const root = document.documentElement;
    expect(root.dataset.theme).toBe(expected);
    expect(root.classList.contains("dark")).toBe(expected === "dark");
    expect(root.style.colorScheme).toBe(expected);
  });
});

describe("zoom application", () => {
  const bridge = (shell: () => Promise<unknown>, served = false) => {
    window.__LANTERNA_BRIDGE__ = { invoke: vi.fn(), listen: vi.fn(), fetch: vi.fn(), shell: vi.fn(shell), served };
    return window.__LANTERNA_BRIDGE__.shell as ReturnType<typeof vi.fn>;
  };

  it("web preview sets the root font size", async () => {
    expect(await applyZoom(1.25)).toBe("css");
    expect(document.documentElement.style.getPropertyValue(FONT_SIZE_VAR)).toBe("20px");
  });

  it("desktop sets the web view zoom and removes the variable", async () => {
    document.documentElement.style.setProperty(FONT_SIZE_VAR, "20px");
    const shell = bridge(async () => null);
    expect(await applyZoom(1.5)).toBe("window");
    expect(shell).toHaveBeenCalledWith("window.set_zoom", { factor: 1.5 });
    expect(document.documentElement.style.getPropertyValue(FONT_SIZE_VAR)).toBe("");
  });

  it("a served page scales its own font and never asks for the window's zoom", async () => {
    const shell = bridge(async () => null, true);
    expect(await applyZoom(1.25)).toBe("css");
    expect(shell).not.toHaveBeenCalled();
    expect(document.documentElement.style.getPropertyValue(FONT_SIZE_VAR)).toBe("20px");
  });

  it("desktop falls back to the variable when the zoom factor fails", async () => {
    bridge(async () => {
      throw "no zoom";
    });
    expect(await applyZoom(0.8)).toBe("css");
    expect(document.documentElement.style.getPropertyValue(FONT_SIZE_VAR)).toBe("12.8px");
  });
});

describe("sidebar cookie", () => {
  it("writes 7 days at the root path", () => {
    expect(sidebarCookie(false)).toBe("sidebar_state=false; path=/; max-age=604800");
    expect(sidebarCookie(true)).toBe("sidebar_state=true; path=/; max-age=604800");
  });

  it.each([
    ["", true],
    ["sidebar_state=false", false],
    ["a=1; sidebar_state=true; b=2", true],
    ["x_sidebar_state=false", true],
  ])("reads %j", (cookie, open) => {
    expect(readSidebarOpen(cookie)).toBe(open);
  });
});
