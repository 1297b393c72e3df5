// Event stream timing of the engine's /event read directly and through quillion-server's proxy, in one
// process: time to first byte of each (median and worst of several connects), then, with both streams open,
// the arrival of every event on both; the proxy's added latency per event is the difference. Events are made
// by creating sessions through the engine. Loopback only; bounded by --events and a 30 s wait.
import http from "node:http";
import { performance } from "node:perf_hooks";

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
for (const key of ["direct", "direct-auth", "proxied", "proxied-auth", "trigger", "trigger-auth"]) {
  if (!args[key]) {
    console.error(`sse_latency: --${key} is required`);
    process.exit(2);
  }
}
const eventCount = Number(args.events ?? 200);
const connects = Number(args.connects ?? 20);

/** Opens a stream; resolves on its first body byte with the time it took, and hands every event to onEvent. */
function openStream(url, auth, onEvent) {
  return new Promise((resolve, reject) => {
    const started = performance.now();
    let buffer = "";
    let first = true;
    const req = http.get(url, { headers: { Authorization: auth, Accept: "text/event-stream" } }, (res) => {
      if (res.statusCode !== 200) {
        reject(new Error(`${url} answered ${res.statusCode}`));
        res.resume();
        return;
      }
      res.setEncoding("utf8");
      res.on("data", (chunk) => {
        const now = performance.now();
        if (first) {
          first = false;
          resolve({ ttfb: now - started, close: () => req.destroy() });
        }
        buffer += chunk;
        let end;
        while ((end = buffer.indexOf("\n\n")) >= 0) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          const data = block
            .split("\n")
            .filter((line) => line.startsWith("data:"))
            .map((line) => line.slice(5).trimStart())
            .join("\n");
          if (data) onEvent?.(data, now);
        }
      });
    });
    req.on("error", (error) => (first ? reject(error) : undefined));
  });
}

function post(url, auth) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      url,
      { method: "POST", headers: { Authorization: auth, "Content-Type": "application/json" } },
      (res) => {
        res.resume();
        res.on("end", () => (res.statusCode < 300 ? resolve() : reject(new Error(`${url} answered ${res.statusCode}`))));
      },
    );
    req.on("error", reject);
    req.end("{}");
  });
}

const quantile = (values, q) => {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
};
const ms = (v) => (Number.isFinite(v) ? `${v.toFixed(2)} ms` : "n/a");
const sleep = (t) => new Promise((r) => setTimeout(r, t));

// The first stream of a folder starts the engine's instance for it: not part of the figure.
for (const which of ["direct", "proxied"]) (await openStream(args[which], args[`${which}-auth`])).close();

// Time to first byte, alternating so that both see the same machine.
const ttfb = { direct: [], proxied: [] };
for (let i = 0; i < connects; i++) {
  for (const which of ["direct", "proxied"]) {
    const stream = await openStream(args[which], args[`${which}-auth`]);
    ttfb[which].push(stream.ttfb);
    stream.close();
  }
}

// Arrival times per event text, in order of arrival (the proxy passes the bytes as they are).
// A second direct stream is the reference: how far apart the engine itself delivers one event to two readers.
const arrivals = { direct: new Map(), proxied: new Map(), second: new Map() };
const ignored = /"type"\s*:\s*"server\.(connected|heartbeat)"/;
const record = (which) => (data, at) => {
  if (ignored.test(data)) return;
  const list = arrivals[which].get(data) ?? [];
  list.push(at);
  arrivals[which].set(data, list);
};
const direct = await openStream(args.direct, args["direct-auth"], record("direct"));
const proxied = await openStream(args.proxied, args["proxied-auth"], record("proxied"));
const second = await openStream(args.direct, args["direct-auth"], record("second"));
await sleep(200);

for (let i = 0; i < eventCount; i++) {
  await post(args.trigger, args["trigger-auth"]);
  await sleep(5);
}
const count = (which) => [...arrivals[which].values()].reduce((n, list) => n + list.length, 0);
const deadline = performance.now() + 30_000;
let last = -1;
while (performance.now() < deadline) {
  await sleep(250);
  const now = count("direct") + count("proxied");
  if (now === last && count("direct") === count("proxied")) break;
  last = now;
}
direct.close();
proxied.close();
second.close();

/** Per event, its arrival on `other` minus its arrival on the first direct stream. */
function delays(other) {
  const out = [];
  let unmatched = 0;
  for (const [data, times] of arrivals.direct) {
    const there = arrivals[other].get(data) ?? [];
    times.forEach((t, i) => (i < there.length ? out.push(there[i] - t) : unmatched++));
  }
  return { out, unmatched };
}
const summary = ({ out, unmatched }) =>
  `${out.length} events${unmatched ? `, ${unmatched} unmatched` : ""}: p50 ${ms(quantile(out, 0.5))},` +
  ` p99 ${ms(quantile(out, 0.99))}, max ${ms(Math.max(...out))}`;

const row = (label, a, b) => console.log(`${label.padEnd(40)} ${a.padStart(12)} ${b.padStart(12)}`);
row("", "direct", "proxied");
row(`time to first byte, median (${connects})`, ms(quantile(ttfb.direct, 0.5)), ms(quantile(ttfb.proxied, 0.5)));
row(`time to first byte, worst (${connects})`, ms(Math.max(...ttfb.direct)), ms(Math.max(...ttfb.proxied)));
row("events seen", String(count("direct")), String(count("proxied")));
console.log(`added latency per event through the proxy (${summary(delays("proxied"))})`);
console.log(`reference, a second direct reader (${summary(delays("second"))})`);
