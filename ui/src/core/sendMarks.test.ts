import { afterEach, describe, expect, it } from "vitest";
import { beginSendMarks, markSend, sendMarkPending, setSendMarkTimeline } from "./sendMarks";

function fakeTimeline() {
  const marks: string[] = [];
  return {
    marks,
    mark: (name: string) => marks.push(name),
    clearMarks: (name?: string) => {
      for (let i = marks.length - 1; i >= 0; i--) if (name === undefined || marks[i] === name) marks.splice(i, 1);
    },
  };
}

describe("send marks", () => {
  afterEach(() => setSendMarkTimeline(typeof performance === "undefined" ? null : performance));

  it("marks each moment once per send, and nothing before the first send", () => {
    const t = fakeTimeline();
    setSendMarkTimeline(t);
    markSend("event-text");
    expect(t.marks).toEqual([]);
    expect(sendMarkPending("event-text")).toBe(false);

    beginSendMarks();
    expect(sendMarkPending("event-text")).toBe(true);
    markSend("event-text");
    markSend("event-text");
    expect(t.marks).toEqual(["lanterna:send", "lanterna:event-text"]);

    // A new send drops the old marks, so the timeline never grows with the number of sends.
    beginSendMarks();
    markSend("event-text");
    expect(t.marks).toEqual(["lanterna:send", "lanterna:event-text"]);
  });

  it("does nothing without a timeline", () => {
    setSendMarkTimeline(null);
    beginSendMarks();
    markSend("send");
    expect(sendMarkPending("send")).toBe(false);
  });
});
