import { afterEach, describe, expect, it } from "vitest";
import type { EngineEvent } from "./normalize";
import {
  coalesce,
  coalesceKey,
  createEventQueue,
  dropSessionRecords,
  priorityMode,
  priorityRecords,
  type PriorityRecord,
  type Scheduler,
} from "./queue";

const ev = (type: string, properties: Record<string, unknown>): EngineEvent => ({ type, properties });
const delta = (d: string, partID = "p1", field = "text") =>
  ev("message.part.delta", { sessionID: "s1", messageID: "m1", partID, field, delta: d });

describe("coalescing keys", () => {
  const cases: [string, EngineEvent, string | null][] = [
    ["permission asked", ev("permission.asked", { id: "r1", sessionID: "s1" }), "permissions:s1:r1"],
    ["permission replied", ev("permission.replied", { requestID: "r1", sessionID: "s1" }), "permissions:s1:r1"],
    ["question rejected", ev("question.rejected", { requestID: "q1", sessionID: "s1" }), "questions:s1:q1"],
    ["status", ev("session.status", { sessionID: "s1", status: { type: "busy" } }), "session.status:s1"],
    ["session updated", ev("session.updated", { sessionID: "s1", info: { id: "s1" } }), "session.updated:s1"],
    ["message updated", ev("message.updated", { info: { id: "m1", sessionID: "s1" } }), "message.updated:m1"],
    ["command executed", ev("command.executed", { sessionID: "s1", messageID: "m1" }), "command.executed:s1:m1"],
    ["part updated", ev("message.part.updated", { part: { id: "p1", messageID: "m1", sessionID: "s1" } }), "message.part.updated:s1:m1:p1"],
    ["part delta", delta("x"), "message.part.delta:s1:m1:p1:text"],
    ["mcp tools", ev("mcp.tools.changed", { server: "gh" }), "mcp.tools.changed:gh"],
    ["toast has no key", ev("tui.toast.show", { message: "hi" }), null],
    ["missing id has no key", ev("permission.asked", { sessionID: "s1" }), null],
  ];
  it.each(cases)("%s", (_name, event, key) => {
    expect(coalesceKey(event)).toBe(key);
  });
});

describe("coalescing a flush", () => {
  it("joins deltas of one part and field in arrival order", () => {
    const out = coalesce([delta("a"), delta("b")]);
    expect(out).toEqual([delta("ab")]);
  });

  it("keeps the first one's place and the last one's content; unkeyed events are never merged", () => {
    const toast = ev("tui.toast.show", { message: "x" });
    const busy = ev("session.status", { sessionID: "s1", status: "busy" });
    const idle = ev("session.status", { sessionID: "s1", status: "idle" });
    const reasoning = delta("r", "p2", "text");
    const out = coalesce([busy, toast, delta("a"), reasoning, toast, idle, delta("b"), delta("c", "p1", "other")]);
    expect(out).toEqual([idle, toast, delta("ab"), reasoning, toast, delta("c", "p1", "other")]);
  });
});

/** A scheduler whose microtasks and frames run only when the test says so. */
function manualScheduler() {
  const micro: (() => void)[] = [];
  const frames = new Map<number, () => void>();
  let nextFrame = 1;
  const state = { time: 0, hidden: false };
  const scheduler: Scheduler = {
    microtask: (fn) => void micro.push(fn),
    frame: (fn) => {
      frames.set(nextFrame, fn);
      return nextFrame++;
    },
    cancelFrame: (h) => void frames.delete(h as number),
    now: () => state.time,
    hidden: () => state.hidden,
  };
  return {
    scheduler,
    state,
    pending: () => ({ micro: micro.length, frames: frames.size }),
    runMicrotasks: () => {
      while (micro.length) micro.shift()!();
    },
    runFrame: () => {
      const all = [...frames.values()];
      frames.clear();
      for (const fn of all) fn();
    },
  };
}

function queueWith(open: string | null, live: (e: EngineEvent) => boolean = () => false) {
  const clock = manualScheduler();
  const applied: EngineEvent[][] = [];
  const queue = createEventQueue({
    scheduler: clock.scheduler,
    openSessionId: () => open,
    isLive: live,
    apply: (events) => void applied.push(events),
  });
  return { clock, applied, queue };
}

afterEach(() => {
  priorityRecords().length = 0;
});

describe("flush timing", () => {
  const cases: [string, EngineEvent, string | null, boolean, "microtask" | "frame"][] = [
    ["part delta of another session", ev("message.part.delta", { sessionID: "s9" }), "s1", false, "microtask"],
    ["message created", ev("message.created", { info: { id: "m" } }), null, false, "microtask"],
    ["message removed", ev("message.removed", { sessionID: "s9", messageID: "m" }), "s1", false, "microtask"],
    ["any event of the open session", ev("session.status", { sessionID: "s1", status: "busy" }), "s1", false, "microtask"],
    ["status of another session", ev("session.status", { sessionID: "s2", status: "busy" }), "s1", false, "frame"],
    ["toast", ev("tui.toast.show", { message: "x" }), "s1", false, "frame"],
    ["toast on a hidden page", ev("tui.toast.show", { message: "x" }), "s1", true, "microtask"],
  ];
  it.each(cases)("%s → %s", (_name, event, open, hidden, expected) => {
    const { clock, applied, queue } = queueWith(open);
    clock.state.hidden = hidden;
    queue.push(event);
    expect(clock.pending()).toEqual(expected === "microtask" ? { micro: 1, frames: 0 } : { micro: 0, frames: 1 });
    clock.runMicrotasks();
    clock.runFrame();
    expect(applied).toEqual([[event]]);
  });

  it("a microtask flush takes the events waiting for the frame with it", () => {
    const { clock, applied, queue } = queueWith("s1");
    const toast = ev("tui.toast.show", { message: "x" });
    queue.push(toast);
    queue.push(delta("a"));
    queue.push(delta("b"));
    expect(clock.pending()).toEqual({ micro: 1, frames: 1 });
    clock.runMicrotasks();
    expect(clock.pending()).toEqual({ micro: 0, frames: 0 });
    expect(applied).toEqual([[toast, delta("ab")]]);
  });
});

describe("priority path for live text", () => {
  const rec = (partID: string, arrivedAt: number, flushedAt: number): PriorityRecord => ({
    sessionID: "s1",
    partID,
    arrivedAt,
    flushedAt,
  });
  const cases: [string, PriorityRecord[], "microtask" | "hybrid"][] = [
    ["no records", [], "microtask"],
    ["quick, one flush per frame", [rec("p1", 0, 1), rec("p1", 20, 21), rec("p1", 40, 41)], "microtask"],
    ["average lag above 2 ms", [rec("p1", 0, 1), rec("p1", 20, 25)], "hybrid"],
    ["over a fifth of flushes share a frame", [rec("p1", 0, 0.5), rec("p1", 20, 20.5), rec("p1", 25, 25.5), rec("p1", 60, 60.5)], "hybrid"],
    ["another part's records do not count", [rec("p2", 0, 30)], "microtask"],
  ];
  it.each(cases)("%s → %s", (_name, records, mode) => {
    expect(priorityMode("p1", records)).toBe(mode);
  });

  it("records arrival and flush times on the global object, at most 200, dropped with their session", () => {
    const { clock, queue } = queueWith("s1", () => true);
    for (let i = 0; i < 205; i++) {
      clock.state.time = i * 20;
      queue.push(delta("x", `p${i % 2}`));
      clock.state.time += 1;
      clock.runMicrotasks();
      clock.runFrame();
    }
    const records = (globalThis as { __quillionStreamPriorityRecords?: PriorityRecord[] }).__quillionStreamPriorityRecords;
    expect(records).toHaveLength(200);
    expect(records![199]).toEqual({ sessionID: "s1", partID: "p0", arrivedAt: 4080, flushedAt: 4081 });
    dropSessionRecords("s1");
    expect(priorityRecords()).toHaveLength(0);
  });

  it("switches a lagging part to hybrid: one microtask flush per frame, the rest in the frame", () => {
    const { clock, applied, queue } = queueWith("s1", () => true);
    queue.push(delta("a"));
    expect(clock.pending()).toEqual({ micro: 1, frames: 0 });
    clock.state.time = 5; // flushed 5 ms after arrival: hybrid from now on
    clock.runMicrotasks();
    expect(priorityMode("p1")).toBe("hybrid");

    clock.state.time = 30;
    queue.push(delta("b")); // first of an empty queue, new frame: microtask
    queue.push(delta("c")); // queue not empty: waits with it
    expect(clock.pending()).toEqual({ micro: 1, frames: 0 });
    clock.runMicrotasks();
    clock.state.time = 35;
    queue.push(delta("d")); // empty queue, but same frame as the last microtask: next frame
    expect(clock.pending()).toEqual({ micro: 0, frames: 1 });
    clock.runFrame();
    expect(applied).toEqual([[delta("a")], [delta("bc")], [delta("d")]]);

    clock.state.hidden = true;
    queue.push(delta("e"));
    queue.push(delta("f"));
    expect(clock.pending()).toEqual({ micro: 1, frames: 0 });
  });
});
