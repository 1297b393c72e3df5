import { afterEach, describe, expect, it, vi } from "vitest";
import { noticeStore, showNotice } from "./notice";

afterEach(() => vi.useRealTimers());

describe("composer notice", () => {
  it("clears 2400 ms after the latest notice", () => {
    vi.useFakeTimers();
    showNotice({ title: "first", tone: "info" });
    vi.advanceTimersByTime(2000);
    showNotice({ title: "second", tone: "success" });
    vi.advanceTimersByTime(2399);
    expect(noticeStore.getState().notice?.title).toBe("second");
    vi.advanceTimersByTime(1);
    expect(noticeStore.getState().notice).toBeNull();
  });
});
