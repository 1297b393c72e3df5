import { describe, expect, it } from "vitest";
import { messageIdMaker, newMessageId } from "./ids";

describe("client-made message ids", () => {
  it("has the engine's format", () => {
    expect(newMessageId()).toMatch(/^msg_[0-9a-f]{12}[0-9A-Za-z]{14}$/);
  });

  it("encodes time × 4096 + a counter that restarts each millisecond", () => {
    let now = 1_700_000_000_000;
    const make = messageIdMaker({ now: () => now, randomBytes: (n) => new Uint8Array(n).fill(63) });
    const stamp = (ms: number, counter: number) => (BigInt(ms) * 4096n + BigInt(counter)).toString(16).slice(-12);
    expect(make()).toBe(`msg_${stamp(now, 1)}${"1".repeat(14)}`); // 63 % 62 = 1
    expect(make().slice(4, 16)).toBe(stamp(now, 2));
    now += 1;
    expect(make().slice(4, 16)).toBe(stamp(now, 1));
  });

  it("sorts in the order it was made", () => {
    const ids = Array.from({ length: 500 }, () => newMessageId());
    expect([...ids].sort()).toEqual(ids);
    expect(new Set(ids).size).toBe(ids.length);
  });
});
