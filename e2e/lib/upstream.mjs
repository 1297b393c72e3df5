// A local upstream for the HTTP service: a server-sent event stream that sends one frame per `release()`.
import { createServer } from "node:http";

// Answers `size` bytes in 1 MiB blocks, waiting for the socket to drain between them.
export function sendBytes(res, size, headers = {}, fill = 120) {
  res.writeHead(200, { ...headers, "Content-Type": "application/octet-stream", "Content-Length": String(size) });
  const block = Buffer.alloc(1 << 20, fill);
  let left = size;
  const pump = () => {
    while (left > 0) {
      const n = Math.min(left, block.length);
      left -= n;
      if (!res.write(n === block.length ? block : block.subarray(0, n))) return res.once("drain", pump);
    }
    res.end();
  };
  pump();
}

export async function startUpstream() {
  const waiting = [];
  let sent = 0;
  const server = createServer((req, res) => {
    if (req.url === "/sse") {
      res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-store" });
      res.flushHeaders();
      waiting.push(res);
      return;
    }
    if (req.url === "/echo" && req.method === "POST") {
      const parts = [];
      req.on("data", (d) => parts.push(d));
      req.on("end", () => {
        res.writeHead(200, { "Content-Type": "application/octet-stream", "X-Seen-Method": req.method });
        res.end(Buffer.concat(parts));
      });
      return;
    }
    if (req.url === "/no-content") {
      res.writeHead(204);
      res.end();
      return;
    }
    if (req.url?.startsWith("/bytes/")) {
      sendBytes(res, Number(req.url.slice("/bytes/".length)));
      return;
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const { port } = server.address();
  return {
    url: (path) => `http://127.0.0.1:${port}${path}`,
    /** Sends the next frame to every open stream; `end` closes them after it. */
    release(end = false) {
      sent += 1;
      for (const res of waiting) {
        res.write(`data: frame-${sent}\n\n`);
        if (end) res.end();
      }
      if (end) waiting.length = 0;
    },
    async close() {
      for (const res of waiting) res.destroy();
      server.closeAllConnections?.();
      await new Promise((r) => server.close(r));
    },
  };
}
