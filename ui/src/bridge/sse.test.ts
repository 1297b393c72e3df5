import { describe, expect, it } from "vitest";
import { createSseParser } from "./sse";

const enc = new TextEncoder();

describe("event-stream parsing", () => {
  it("joins events split anywhere across chunks, including CRLF and multi-byte characters", () => {
    const text = 'event: lanterna:deep-link-native\r\ndata: ["lanterna://a?名=值"]\r\n\r\n: keep-alive\n\nevent: x\ndata: 1\ndata: 2\n\n';
    const bytes = enc.encode(text);
    // Feed one byte at a time: every possible split point is crossed.
    const parser = createSseParser();
    const out = [];
    for (let i = 0; i < bytes.length; i++) out.push(...parser.push(bytes.subarray(i, i + 1)));
    expect(out).toEqual([
      { event: "lanterna:deep-link-native", data: '["lanterna://a?名=值"]' },
      { event: "x", data: "1\n2" },
    ]);
  });

  it("gives the same events however the stream is cut, for every kind of line ending", () => {
    // A small seeded generator: a failure names the seed that reproduces it.
    let seed = 0;
    const random = () => (seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) / 2 ** 32;
    const endings = ["\n", "\r", "\r\n"];
    for (let run = 1; run <= 200; run++) {
      seed = run;
      // One kind per stream: "\r" followed by "\n" would be one line end, not two.
      const kind = endings[run % endings.length];
      const ending = () => kind;
      let text = "";
      const events = 1 + Math.floor(random() * 6);
      for (let e = 0; e < events; e++) {
        if (random() < 0.3) text += `: note${ending()}`;
        if (random() < 0.5) text += `event: e${e}${ending()}`;
        const lines = 1 + Math.floor(random() * 3);
        for (let l = 0; l < lines; l++) text += `data: ${"é,x".repeat(Math.floor(random() * 40))}${l}${ending()}`;
        text += ending();
      }
      const bytes = enc.encode(text);
      const whole = createSseParser().push(bytes);
      const cut = createSseParser();
      const pieces = [];
      for (let at = 0; at < bytes.length;) {
        const size = 1 + Math.floor(random() * 9);
        pieces.push(...cut.push(bytes.subarray(at, at + size)));
        at += size;
      }
      expect({ run, events: pieces }).toEqual({ run, events: whole });
      expect({ run, count: whole.length }).toEqual({ run, count: events });
    }
  });

  it("an event without a name is a message; fields without a space after the colon work", () => {
    const parser = createSseParser();
    expect(parser.push('data:{"a":1}\n\n')).toEqual([{ event: "message", data: '{"a":1}' }]);
  });

  it("an unfinished event is held until its blank line", () => {
    const parser = createSseParser();
    expect(parser.push("event: a\ndata: 1\n")).toEqual([]);
    expect(parser.push("\n")).toEqual([{ event: "a", data: "1" }]);
  });

  it("events carry the last id the stream gave; an id with a NUL is ignored", () => {
    const state = { lastEventId: null, retryMs: 0 };
    const parser = createSseParser(state);
    expect(parser.push("data: a\n\nid: 7\ndata: b\n\nid: 8\0\ndata: c\n\n")).toEqual([
      { event: "message", data: "a" },
      { event: "message", data: "b", id: "7" },
      { event: "message", data: "c", id: "7" },
    ]);
    expect(state.lastEventId).toBe("7");
  });
});
