import { act, createElement } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { INSTANT_PIECE, receiveText, revealFrame, segmentText, sliceLength, sliceLimits, type RevealState } from "./reveal";
import { useSmoothText, type FrameClock } from "./useSmoothText";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("slice limits by waited time", () => {
  it.each([
    [0, true, 1, 4],
    [69, true, 1, 4],
    [70, true, 2, 6],
    [140, true, 3, 8],
    [220, true, 4, 10],
    [320, true, 5, 12],
    [5000, true, 5, 12],
    [0, false, 2, 18],
    [70, false, 3, 30],
    [140, false, 4, 42],
    [220, false, 5, 54],
    [320, false, 6, 72],
  ])("after %i ms (cjk %s): %i segments / %i chars", (ms, cjk, segments, chars) => {
    expect(sliceLimits(ms, cjk)).toEqual({ segments, chars });
  });
});

describe("segments and slices", () => {
  it("falls back to characters for CJK and words otherwise without a platform segmenter", () => {
    expect(segmentText("你好世界", null)).toEqual(["你", "好", "世", "界"]);
    expect(segmentText("one two  three", null)).toEqual(["one ", "two  ", "three"]);
  });

  it("uses the platform segmenter when present", () => {
    const segs = segmentText("hello world", undefined);
    expect(segs.join("")).toBe("hello world");
  });

  it("builds one segmenter per locale however many frames it segments", () => {
    const made: string[] = [];
    class Counting {
      constructor(locale: string) {
        made.push(locale);
      }
      segment(text: string) {
        return (text.match(/\S+\s*/g) ?? []).map((segment) => ({ segment }));
      }
    }
    for (let i = 0; i < 5; i++) {
      expect(segmentText("one two", Counting)).toEqual(["one ", "two"]);
      expect(segmentText("你好", Counting)).toEqual(["你好"]);
      expect(segmentText("こんにちは", Counting)).toEqual(["こんにちは"]);
    }
    expect(made).toEqual(["en", "zh", "ja"]);
  });

  it.each([
    ["english words fit both limits", "alpha beta gamma delta", 0, null, "alpha beta ".length],
    ["a first word over the char limit is cut", "x".repeat(40), 0, null, 18],
    ["cjk: one character per frame at first", "你好世界你好世界", 0, null, 1],
    ["cjk: five characters after 320 ms", "你好世界你好世界", 400, null, 5],
    ["segments stop before the char limit", "aaaa bbbb cccc dddd eeee", 70, null, "aaaa bbbb cccc ".length],
  ])("%s", (_n, buffer, waited, seg, expected) => {
    expect(sliceLength(buffer, waited, seg)).toBe(expected);
  });
});

describe("receiving text", () => {
  const start = (text: string): RevealState => receiveText(null, "k", text, true, 0);

  it("shows the first sight of a block at once", () => {
    expect(start("x".repeat(100)).shown).toBe(100);
  });

  it("shows a small piece at once when nothing is buffered", () => {
    const s = receiveText(start("hello"), "k", `hello${"y".repeat(INSTANT_PIECE)}`, true, 10);
    expect(s.shown).toBe(5 + INSTANT_PIECE);
  });

  it("buffers a bigger piece, and small pieces behind a buffer", () => {
    const big = receiveText(start("hello"), "k", `hello${"y".repeat(INSTANT_PIECE + 1)}`, true, 10);
    expect(big.shown).toBe(5);
    expect(big.bufferedSince).toBe(10);
    const more = receiveText(big, "k", `${big.target}zz`, true, 30);
    expect(more.shown).toBe(5);
    expect(more.bufferedSince).toBe(10);
  });

  it("reveals the rest at once when the stream ends", () => {
    const big = receiveText(start("hello"), "k", `hello ${"word ".repeat(20)}`, true, 10);
    expect(big.shown).toBe(5);
    const ended = receiveText(big, "k", big.target, false, 20);
    expect(ended.shown).toBe(ended.target.length);
  });

  it("shows everything for another key or text that does not extend what is shown", () => {
    const s = start("hello");
    expect(receiveText(s, "other", "x".repeat(50), true, 1).shown).toBe(50);
    expect(receiveText(s, "k", `replaced ${"x".repeat(50)}`, true, 1).shown).toBe(59);
  });

  it.each([
    ["words", `Qzfirst ${"word ".repeat(30)}`, "Qzfirst word ".length],
    ["cjk text", "你好世界，这是一个很长的回答，有很多很多的字在这里面", 1],
  ])("shows the first slice of a block's first %s with the text that brought it", (_n, text, first) => {
    const empty = start("");
    const s = receiveText(empty, "k", text, true, 50, null);
    expect(s.shown).toBe(first);
    expect(s.bufferedSince).toBe(50);
    // What follows the first words waits for frames as before.
    const more = receiveText(s, "k", `${text}${"more ".repeat(10)}`, true, 60, null);
    expect(more.shown).toBe(first);
    expect(more.bufferedSince).toBe(50);
  });

  it("reveals frame by frame, faster the longer the buffer waits", () => {
    let s = receiveText(start("a"), "k", `a ${"word ".repeat(40)}`, true, 0);
    const steps: number[] = [];
    for (let t = 0; s.shown < s.target.length; t += 16) {
      const before = s.shown;
      s = revealFrame(s, t, null);
      steps.push(s.shown - before);
    }
    expect(steps[0]).toBe(11);
    expect(Math.max(...steps)).toBeGreaterThan(steps[0]);
    expect(s.shown).toBe(s.target.length);
  });
});

describe("useSmoothText", () => {
  let container: HTMLDivElement | null = null;
  afterEach(() => container?.remove());

  function fakeClock() {
    let now = 0;
    const queue = new Map<number, () => void>();
    let id = 0;
    const clock: FrameClock = {
      now: () => now,
      request: (cb) => {
        queue.set(++id, cb);
        return id;
      },
      cancel: (i) => void queue.delete(i),
    };
    const frame = () => {
      now += 16;
      const cbs = [...queue.values()];
      queue.clear();
      cbs.forEach((cb) => cb());
    };
    return { clock, frame, pending: () => queue.size };
  }

  it("reveals streamed text over frames and the rest at stream end", async () => {
    const { clock, frame, pending } = fakeClock();
    const seen: string[] = [];
    function Probe({ text, streaming }: { text: string; streaming: boolean }) {
      const shown = useSmoothText("m:text:p", text, streaming, clock);
      seen.push(shown);
      return createElement("span", null, shown);
    }
    container = document.createElement("div");
    document.body.appendChild(container);
    const root = createRoot(container);
    await act(async () => root.render(createElement(Probe, { text: "Hi", streaming: true })));
    const long = `Hi ${"there are many words arriving ".repeat(4)}`;
    await act(async () => root.render(createElement(Probe, { text: long, streaming: true })));
    expect(container.textContent).toBe("Hi");
    expect(pending()).toBe(1);
    await act(async () => frame());
    const afterOne = container.textContent ?? "";
    expect(afterOne.length).toBeGreaterThan(2);
    expect(afterOne.length).toBeLessThan(long.length);
    await act(async () => root.render(createElement(Probe, { text: long, streaming: false })));
    expect(container.textContent).toBe(long);
    await act(async () => root.unmount());
  });

  it("shows a block's first words without waiting for a frame", async () => {
    const { clock, pending } = fakeClock();
    function Probe({ text }: { text: string }) {
      return createElement("span", null, useSmoothText("m:text:p", text, true, clock));
    }
    container = document.createElement("div");
    document.body.appendChild(container);
    const root = createRoot(container);
    await act(async () => root.render(createElement(Probe, { text: "" })));
    const long = `Qzfirst ${"and many words after it ".repeat(4)}`;
    await act(async () => root.render(createElement(Probe, { text: long })));
    expect(container.textContent?.startsWith("Qzfirst")).toBe(true);
    expect(container.textContent?.length).toBeLessThan(long.length);
    expect(pending()).toBe(1);
    await act(async () => root.unmount());
  });
});
