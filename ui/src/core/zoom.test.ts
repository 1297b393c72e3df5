import { describe, expect, it } from "vitest";
import { clampZoom, nextZoom, zoomAction, type ZoomKey } from "./zoom";

const key = (over: Partial<ZoomKey>): ZoomKey => ({
  code: "",
  key: "",
  metaKey: false,
  ctrlKey: false,
  altKey: false,
  ...over,
});

describe("zoom clamping", () => {
  it.each([
    [0.5, 0.8],
    [2, 1.6],
    [1.234, 1.23],
    [1.005, 1],
    [0.8, 0.8],
    [Number.NaN, 1],
  ])("clampZoom(%s) = %s", (input, expected) => {
    expect(clampZoom(input)).toBe(expected);
  });

  it("Control + = five times from 1.4 stops at 1.6", () => {
    let zoom = 1.4;
    const seen: number[] = [];
    for (let i = 0; i < 5; i++) {
      const action = zoomAction(key({ ctrlKey: true, key: "=" }));
      zoom = nextZoom(zoom, action!);
      seen.push(zoom);
    }
    expect(seen).toEqual([1.5, 1.6, 1.6, 1.6, 1.6]);
  });

  it("stepping down avoids float drift", () => {
    let zoom = 1;
    for (let i = 0; i < 3; i++) zoom = nextZoom(zoom, "out");
    expect(zoom).toBe(0.8);
  });
});

describe("zoom keys", () => {
  it.each([
    ["Cmd + =", key({ metaKey: true, key: "=", code: "Equal" }), "in"],
    ["Ctrl + NumpadAdd", key({ ctrlKey: true, code: "NumpadAdd" }), "in"],
    ["Ctrl + + (shifted)", key({ ctrlKey: true, key: "+", code: "Equal" }), "in"],
    ["Ctrl + -", key({ ctrlKey: true, key: "-", code: "Minus" }), "out"],
    ["Ctrl + _", key({ ctrlKey: true, key: "_" }), "out"],
    ["Ctrl + NumpadSubtract", key({ ctrlKey: true, code: "NumpadSubtract" }), "out"],
    ["Cmd + 0", key({ metaKey: true, key: "0", code: "Digit0" }), "reset"],
    ["Ctrl + Numpad0", key({ ctrlKey: true, code: "Numpad0" }), "reset"],
    ["Cmd + Alt + = does not zoom", key({ metaKey: true, altKey: true, key: "=", code: "Equal" }), null],
    ["= without modifier", key({ key: "=", code: "Equal" }), null],
    ["Ctrl + B is not zoom", key({ ctrlKey: true, key: "b", code: "KeyB" }), null],
  ])("%s", (_n, k, expected) => {
    expect(zoomAction(k)).toBe(expected);
  });
});
