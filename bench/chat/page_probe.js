// Put into every benchmarked page before its own scripts: long tasks, frame times, and the moment given
// marker words first appear in the document. Plain script (no imports): it runs as an init script.
(() => {
  const bench = { longtasks: [], frames: [], seen: {}, watch: [], enter: null };
  window.__bench = bench;
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) bench.longtasks.push([e.startTime, e.duration]);
    }).observe({ type: "longtask", buffered: true });
  } catch {
    // no long task timing in this browser
  }
  const frame = (t) => {
    bench.frames.push(t);
    if (bench.frames.length > 200000) bench.frames.splice(0, 100000);
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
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
  /** Starts watching for `words`; a word already on the page counts as seen now. */
  window.__benchWatch = (words) => {
    bench.watch = words;
    bench.seen = {};
    bench.enter = null;
    check(document.body?.innerText ?? "");
  };
})();
