// Put into every benchmarked page before its own scripts: long tasks, frame times, main-thread stalls, the
// moment given marker words first arrive in a stream the page reads, and the moment they first appear in the
// document. Plain script (no imports): it runs as an init script, or at the head of the window's page script.
(() => {
  const bench = { longtasks: [], frames: [], stalls: [], seen: {}, arrived: {}, watch: [], enter: null };
  window.__bench = bench;
  // Without long task timing (WebKit) the list stays null, so a figure from it reads "n/a" rather than 0.
  if (globalThis.PerformanceObserver?.supportedEntryTypes?.includes("longtask")) {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) bench.longtasks.push([e.startTime, e.duration]);
    }).observe({ type: "longtask", buffered: true });
  } else bench.longtasks = null;
  const frame = (t) => {
    bench.frames.push(t);
    if (bench.frames.length > 200000) bench.frames.splice(0, 100000);
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  // Browsers without long task timing (WebKit) still show a blocked main thread: a short timer that fires
  // far later than asked was held up by a task. Each stall is kept as [start, blocked ms].
  const TICK = 10;
  let last = performance.now();
  const tick = () => {
    const now = performance.now();
    if (now - last - TICK > 50) bench.stalls.push([last, now - last - TICK]);
    last = now;
    if (bench.stalls.length > 100000) bench.stalls.splice(0, 50000);
    setTimeout(tick, TICK);
  };
  setTimeout(tick, TICK);
  // When a marker word first reaches the page in a body it reads (the engine's event stream), before any
  // rendering. Every reader, also one opened before this ran, reads through the prototype.
  const decoder = new TextDecoder();
  const reader = globalThis.ReadableStreamDefaultReader?.prototype;
  const read = reader?.read;
  if (read) {
    reader.read = function (...args) {
      return read.apply(this, args).then((result) => {
        if (bench.watch.length > 0 && result && !result.done) {
          const v = result.value;
          const text = typeof v === "string" ? v : v instanceof Uint8Array ? decoder.decode(v) : "";
          const now = performance.now();
          for (const word of bench.watch) if (!(word in bench.arrived) && text.includes(word)) bench.arrived[word] = now;
        }
        return result;
      });
    };
  }
  window.addEventListener(
    "keydown",
    (e) => {
      if (e.key === "Enter" && !e.shiftKey && bench.enter === null) bench.enter = performance.now();
    },
    true,
  );
  const check = (text) => {
    for (const word of bench.watch) {
      if (!(word in bench.seen) && text.includes(word)) bench.seen[word] = performance.now();
    }
  };
  const observer = new MutationObserver((records) => {
    // Words given before the page loaded (a later init script) are watched from the first mutation on.
    if (bench.watch.length === 0 && Array.isArray(window.__benchInitialWatch)) bench.watch = window.__benchInitialWatch;
    if (bench.watch.length === 0) return;
    for (const r of records) {
      if (r.type === "characterData") check(r.target.data);
      else for (const n of r.addedNodes) check(n.textContent ?? "");
    }
  });
  const start = () => observer.observe(document.documentElement, { subtree: true, childList: true, characterData: true });
  if (document.documentElement) start();
  else document.addEventListener("readystatechange", start, { once: true });
  /** The page's clock and the interface's own marks of a send ("lanterna:*"), as [name, page time]. */
  window.__benchClock = () => ({
    timeOrigin: performance.timeOrigin,
    marks: performance
      .getEntriesByType("mark")
      .filter((m) => m.name.startsWith("lanterna:"))
      .map((m) => [m.name, m.startTime]),
  });
  /** Starts watching for `words`; a word already on the page counts as seen now. */
  window.__benchWatch = (words) => {
    bench.watch = words;
    bench.seen = {};
    bench.arrived = {};
    bench.enter = null;
    check(document.body?.innerText ?? "");
  };
})();
