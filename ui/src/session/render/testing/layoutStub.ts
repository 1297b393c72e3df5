import { vi } from "vitest";

/** happy-dom lays nothing out: give the transcript a viewport and rows a height so the virtualiser renders,
 * and keep its resize observer (which reports zero sizes) out of the way. Undo with vi.restoreAllMocks and
 * vi.unstubAllGlobals. */
export function stubTranscriptLayout() {
  vi.stubGlobal(
    "ResizeObserver",
    class {
      observe() {}
      unobserve() {}
      disconnect() {}
    },
  );
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockImplementation(function (this: HTMLElement) {
    return this.getAttribute("role") === "log" ? 4000 : 0;
  });
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
    const height = this.getAttribute("role") === "log" ? 4000 : 40;
    return { x: 0, y: 0, top: 0, left: 0, right: 760, bottom: height, width: 760, height, toJSON: () => ({}) };
  });
}
