// A scripted OpenAI-compatible model on loopback, so the engine can run real turns without the internet.
// Every answer request takes the next turn of the script; the engine's own side requests (the session title)
// get a short answer without using the script up. Every request is kept for assertions.
//
// A turn is one of:
//   { text: "words to stream" }                        text split into tokens at spaces
//   { tokens: 2000, rate: 600, firstTokenDelay: 50 }   generated text: N tokens at `rate` tokens/s
//   { toolCalls: [{ name: "bash", arguments: { command: "ls" } }] }
//   { hang: true }                                     never answers; held open until the engine closes it
//   { die: true, tokens: 20 }                          streams a few tokens, then drops the connection
//   { status: 503, message: "overloaded" }             answers with that HTTP error and an OpenAI-style error body
// `down({ status, message })` makes every answer request fail that way (the script is left as it is) until
// `down(null)`: a model server that is out of service.
// Text turns also accept `rate` and `firstTokenDelay` when given `text`.
//
// CLI: node e2e/lib/model.mjs --port N [--script turns.json] [--fallback "text"]
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { pathToFileURL } from "node:url";

const TITLE_HINTS = [
  /title generator/i,
  /generate a (short |brief )?title/i,
  /\btitle\b.{0,40}\bconversation\b/i,
];

/** Whether a chat request is the engine asking for a session title rather than for an answer. */
export function isTitleRequest(body) {
  const messages = Array.isArray(body?.messages) ? body.messages : [];
  const system = messages
    .filter((m) => m.role === "system")
    .map((m) => contentText(m.content))
    .join("\n");
  return TITLE_HINTS.some((hint) => hint.test(system));
}

function contentText(content) {
  if (typeof content === "string") return content;
  if (Array.isArray(content))
    return content
      .map((c) => (typeof c === "string" ? c : (c?.text ?? "")))
      .join("");
  return "";
}

/** The text of the last user message of a request: what the person typed, for assertions. */
export function lastUserText(body) {
  const users = (body?.messages ?? []).filter((m) => m.role === "user");
  return users.length ? contentText(users[users.length - 1].content) : "";
}

/** The tokens a text turn streams. */
export function turnTokens(turn) {
  if (typeof turn.text === "string")
    return turn.text.match(/\S+\s*|\s+/g) ?? [];
  const count = turn.tokens ?? 1;
  return Array.from({ length: count }, (_, i) => `w${i % 1000} `);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
/** Wall-clock time with the monotonic clock's precision, comparable with a page's timeOrigin + now() on this machine. */
export const clockMs = () => performance.timeOrigin + performance.now();

function chunk(id, delta, finishReason = null, extra = {}) {
  return {
    id,
    object: "chat.completion.chunk",
    created: Math.floor(Date.now() / 1000),
    model: "m1",
    choices: [{ index: 0, delta, finish_reason: finishReason }],
    ...extra,
  };
}

function usage(prompt, completion) {
  return {
    prompt_tokens: prompt,
    completion_tokens: completion,
    total_tokens: prompt + completion,
  };
}

function toolCallList(turn, seq) {
  return turn.toolCalls.map((call, index) => ({
    index,
    id: call.id ?? `call_${seq}_${index}`,
    type: "function",
    function: {
      name: call.name,
      arguments:
        typeof call.arguments === "string"
          ? call.arguments
          : JSON.stringify(call.arguments ?? {}),
    },
  }));
}

export async function startModel({
  port = 0,
  // The address it listens on: a test's namespaced host reaches it at the near end of its link.
  host = "127.0.0.1",
  script = [],
  fallback = "OK.",
  title = "Scripted session",
} = {}) {
  const queue = [...script];
  const requests = [];
  const open = new Set();
  const waiters = [];
  let seq = 0;
  let outage = null;

  const notify = () => {
    for (const w of [...waiters]) {
      if (w.test()) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve();
      }
    }
  };

  async function streamText(req, res, id, turn, tokens, record) {
    const rate = turn.rate ?? 0;
    const cut = turn.die
      ? Math.min(tokens.length, turn.tokens ?? 5)
      : tokens.length;
    write(res, chunk(id, { role: "assistant", content: "" }));
    if (turn.firstTokenDelay) await sleep(turn.firstTokenDelay);
    const start = performance.now();
    let sent = 0;
    while (sent < cut) {
      if (res.destroyed) return;
      // Every tick sends what is due by the clock, so a fast rate is honoured despite timer granularity.
      const due =
        rate > 0
          ? Math.min(
              cut,
              Math.floor(((performance.now() - start) / 1000) * rate) + 1,
            )
          : cut;
      let text = "";
      for (; sent < due; sent++)
        text += `data: ${JSON.stringify(chunk(id, { content: tokens[sent] }))}\n\n`;
      if (text) {
        res.write(text);
        record.firstTokenAt ??= clockMs();
      }
      if (sent < cut && rate > 0)
        await sleep(Math.max(1, Math.min(10, 1000 / rate)));
    }
    if (turn.die) {
      res.socket?.destroy();
      return;
    }
    write(res, chunk(id, {}, "stop", { usage: usage(10, tokens.length) }));
    res.end("data: [DONE]\n\n");
  }

  function write(res, value) {
    res.write(`data: ${JSON.stringify(value)}\n\n`);
  }

  function answerPlain(res, id, turn, tokens) {
    const message = turn.toolCalls
      ? {
          role: "assistant",
          content: null,
          tool_calls: toolCallList(turn, seq).map(({ index, ...c }) => c),
        }
      : { role: "assistant", content: tokens.join("") };
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(
      JSON.stringify({
        id,
        object: "chat.completion",
        created: Math.floor(Date.now() / 1000),
        model: "m1",
        choices: [
          {
            index: 0,
            message,
            finish_reason: turn.toolCalls ? "tool_calls" : "stop",
          },
        ],
        usage: usage(10, tokens.length),
      }),
    );
  }

  async function answer(req, res, body) {
    const titleRequest = isTitleRequest(body);
    const turn = titleRequest
      ? { text: title }
      : outage
        ? { ...outage }
        : (queue.shift() ?? { text: fallback });
    // receivedAt and firstTokenAt (clockMs) let a benchmark split the time to a first word into stages.
    const record = {
      at: Date.now(),
      receivedAt: clockMs(),
      firstTokenAt: null,
      finishedAt: null,
      title: titleRequest,
      stream: body.stream === true,
      body,
      turn,
    };
    res.on("close", () => (record.finishedAt = Date.now()));
    requests.push(record);
    notify();
    seq += 1;
    const id = `chatcmpl-${seq}`;
    if (turn.status) {
      res.writeHead(turn.status, { "Content-Type": "application/json" });
      res.end(
        JSON.stringify({
          error: {
            message: turn.message ?? `status ${turn.status}`,
            type: "server_error",
          },
        }),
      );
      return;
    }
    if (turn.hang) {
      // Keep the socket open and silent until the engine gives up or aborts.
      res.writeHead(200, {
        "Content-Type": "text/event-stream",
        "Cache-Control": "no-store",
      });
      res.flushHeaders();
      return;
    }
    const tokens = turn.toolCalls ? [] : turnTokens(turn);
    if (!body.stream) {
      if (turn.firstTokenDelay) await sleep(turn.firstTokenDelay);
      if (turn.die) return res.socket?.destroy();
      return answerPlain(res, id, turn, tokens);
    }
    res.writeHead(200, {
      "Content-Type": "text/event-stream",
      "Cache-Control": "no-store",
      Connection: "keep-alive",
    });
    res.flushHeaders();
    if (turn.toolCalls) {
      if (turn.firstTokenDelay) await sleep(turn.firstTokenDelay);
      write(
        res,
        chunk(id, {
          role: "assistant",
          content: null,
          tool_calls: toolCallList(turn, seq),
        }),
      );
      write(res, chunk(id, {}, "tool_calls", { usage: usage(10, 5) }));
      res.end("data: [DONE]\n\n");
      return;
    }
    await streamText(req, res, id, turn, tokens, record);
  }

  const server = createServer((req, res) => {
    open.add(res);
    res.on("close", () => open.delete(res));
    const url = new URL(req.url, "http://127.0.0.1");
    if (req.method === "GET" && url.pathname === "/v1/models") {
      res.writeHead(200, { "Content-Type": "application/json" });
      return res.end(
        JSON.stringify({
          object: "list",
          data: [{ id: "m1", object: "model", owned_by: "e2e" }],
        }),
      );
    }
    if (req.method !== "POST" || url.pathname !== "/v1/chat/completions") {
      res.writeHead(404, { "Content-Type": "application/json" });
      return res.end(
        JSON.stringify({
          error: { message: `no route ${req.method} ${url.pathname}` },
        }),
      );
    }
    const parts = [];
    req.on("data", (d) => parts.push(d));
    req.on("end", () => {
      let body;
      try {
        body = JSON.parse(Buffer.concat(parts).toString("utf8"));
      } catch {
        res.writeHead(400, { "Content-Type": "application/json" });
        return res.end(
          JSON.stringify({
            error: { message: "the request body is not JSON" },
          }),
        );
      }
      answer(req, res, body).catch((e) => {
        if (!res.headersSent) res.writeHead(500);
        res.end(String(e));
      });
    });
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, host, resolve);
  });
  const actualPort = server.address().port;

  return {
    port: actualPort,
    /** The base address the engine's provider options take. */
    baseURL: `http://${host}:${actualPort}/v1`,
    requests,
    /** Answer requests only (title requests left out). */
    get turns() {
      return requests.filter((r) => !r.title);
    },
    /** Turns not yet used. */
    get pending() {
      return queue.length;
    },
    push(...turns) {
      queue.push(...turns);
    },
    /** Every answer request fails with `{ status, message }` until called with null. */
    down(failure) {
      outage = failure
        ? { status: failure.status ?? 503, message: failure.message }
        : null;
    },
    /** The title later title requests get. */
    setTitle(text) {
      title = text;
    },
    /** Replaces what is left of the script. */
    reset(turns = []) {
      queue.length = 0;
      queue.push(...turns);
    },
    /** Resolves once `count` answer requests arrived (title requests not counted). */
    waitForTurns(count, timeout = 30000) {
      const test = () => requests.filter((r) => !r.title).length >= count;
      if (test()) return Promise.resolve();
      return new Promise((resolve, reject) => {
        const w = { test, resolve };
        waiters.push(w);
        setTimeout(() => {
          const i = waiters.indexOf(w);
          if (i >= 0) waiters.splice(i, 1);
          reject(
            new Error(
              `the model saw ${requests.filter((r) => !r.title).length} answer requests, not ${count}`,
            ),
          );
        }, timeout).unref();
      });
    },
    close() {
      for (const res of open) res.socket?.destroy();
      return new Promise((r) => server.close(r));
    },
  };
}

function parseArgs(argv) {
  const args = {};
  for (let i = 0; i < argv.length; i += 2) {
    if (!argv[i].startsWith("--"))
      throw new Error(`unexpected argument ${argv[i]}`);
    args[argv[i].slice(2)] = argv[i + 1];
  }
  return args;
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? "").href) {
  let args;
  let script = [];
  try {
    args = parseArgs(process.argv.slice(2));
    if (args.script) script = JSON.parse(readFileSync(args.script, "utf8"));
    if (!Array.isArray(script))
      throw new Error("the script file must hold a JSON array of turns");
  } catch (e) {
    console.error(`model: ${e.message}`);
    console.error(
      "usage: node e2e/lib/model.mjs --port N [--script turns.json] [--fallback text]",
    );
    process.exit(2);
  }
  const model = await startModel({
    port: Number(args.port ?? 0),
    script,
    fallback: args.fallback ?? "OK.",
  });
  console.log(
    `scripted model listening on ${model.baseURL} (${script.length} turns)`,
  );
  const stop = () => model.close().then(() => process.exit(0));
  process.on("SIGINT", stop);
  process.on("SIGTERM", stop);
}
