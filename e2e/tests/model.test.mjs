// The scripted model the chat tests drive the engine with: the wire shapes the engine's OpenAI-compatible
// client reads, the script order, title requests left out of it, and the failure turns.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { startModel } from "../lib/model.mjs";

const TITLE_SYSTEM = "You are a title generator. You output ONLY a thread title. Nothing else.";

function ask(model, { stream = true, system = "You are opencode.", user = "hi", signal } = {}) {
  return fetch(`${model.baseURL}/chat/completions`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({
      model: "m1",
      stream,
      messages: [
        { role: "system", content: system },
        { role: "user", content: user },
      ],
    }),
    signal,
  });
}

/** Reads a streamed answer into its parsed chunks; `[DONE]` is kept as the string. */
async function chunks(res) {
  const text = await res.text();
  return text
    .split("\n\n")
    .filter((block) => block.startsWith("data: "))
    .map((block) => block.slice(6))
    .map((data) => (data === "[DONE]" ? data : JSON.parse(data)));
}

let model;
before(async () => {
  model = await startModel();
});
after(() => model.close());

describe("scripted model", () => {
  test("an error turn answers its HTTP status with an error body; down fails every answer but not titles, until lifted", async () => {
    model.reset([{ status: 429, message: "slow down" }, { text: "after" }]);
    const limited = await ask(model);
    assert.equal(limited.status, 429);
    assert.deepEqual((await limited.json()).error.message, "slow down");
    model.down({ status: 503, message: "out of service" });
    for (const stream of [true, false]) {
      const res = await ask(model, { stream });
      assert.equal(res.status, 503);
      assert.equal((await res.json()).error.message, "out of service");
    }
    const title = await ask(model, { stream: false, system: TITLE_SYSTEM });
    assert.equal(title.status, 200);
    model.down(null);
    const back = await chunks(await ask(model));
    assert.equal(back.slice(0, -1).map((c) => c.choices[0].delta.content ?? "").join(""), "after", "the script was kept while down");
  });

  test("a text turn streams chunk by chunk, then a finish chunk and [DONE]", async () => {
    model.reset([{ text: "one two three" }]);
    const res = await ask(model);
    assert.equal(res.status, 200);
    assert.match(res.headers.get("content-type"), /^text\/event-stream/);
    const list = await chunks(res);
    assert.equal(list.at(-1), "[DONE]");
    const body = list.slice(0, -1);
    for (const c of body) {
      assert.equal(c.object, "chat.completion.chunk");
      assert.equal(c.choices.length, 1);
    }
    assert.equal(body[0].choices[0].delta.role, "assistant");
    const content = body.map((c) => c.choices[0].delta.content ?? "").join("");
    assert.equal(content, "one two three");
    assert.equal(body.filter((c) => c.choices[0].delta.content).length, 3, "one chunk per token");
    const last = body.at(-1);
    assert.equal(last.choices[0].finish_reason, "stop");
    assert.equal(last.usage.completion_tokens, 3);
    assert.ok(body.slice(0, -1).every((c) => c.choices[0].finish_reason === null));
  });

  test("a tool call turn carries ids, names and JSON arguments, and finishes with tool_calls", async () => {
    model.reset([
      {
        toolCalls: [
          { name: "bash", arguments: { command: "ls", description: "list" } },
          { name: "todowrite", arguments: '{"todos":[]}' },
        ],
      },
    ]);
    const list = await chunks(await ask(model));
    const calls = list.flatMap((c) => (c === "[DONE]" ? [] : (c.choices[0].delta.tool_calls ?? [])));
    assert.deepEqual(
      calls.map((c) => [c.index, c.type, c.function.name, JSON.parse(c.function.arguments)]),
      [
        [0, "function", "bash", { command: "ls", description: "list" }],
        [1, "function", "todowrite", { todos: [] }],
      ],
    );
    assert.equal(new Set(calls.map((c) => c.id)).size, 2, "every call has its own id");
    assert.equal(list.at(-2).choices[0].finish_reason, "tool_calls");
    assert.equal(list.at(-1), "[DONE]");
  });

  test("non-streaming requests get one completion of either kind", async () => {
    model.reset([{ text: "plain answer" }, { toolCalls: [{ name: "question", arguments: { questions: [] } }] }]);
    const text = await (await ask(model, { stream: false })).json();
    assert.equal(text.object, "chat.completion");
    assert.deepEqual(text.choices[0].message, { role: "assistant", content: "plain answer" });
    assert.equal(text.choices[0].finish_reason, "stop");
    const tool = await (await ask(model, { stream: false })).json();
    assert.equal(tool.choices[0].finish_reason, "tool_calls");
    assert.equal(tool.choices[0].message.tool_calls[0].function.name, "question");
  });

  test("title requests get the title and leave the script alone; every request is recorded", async () => {
    model.reset([{ text: "the real answer" }]);
    const before = model.requests.length;
    const title = await chunks(await ask(model, { system: TITLE_SYSTEM }));
    assert.equal(title.slice(0, -1).map((c) => c.choices[0].delta.content ?? "").join(""), "Scripted session");
    assert.equal(model.pending, 1);
    const answer = await chunks(await ask(model, { user: "second" }));
    assert.equal(answer.slice(0, -1).map((c) => c.choices[0].delta.content ?? "").join(""), "the real answer");
    const seen = model.requests.slice(before);
    assert.deepEqual(seen.map((r) => r.title), [true, false]);
    assert.equal(seen[1].body.messages.at(-1).content, "second");
    // With the script used up, a fallback answer keeps the engine going.
    const fallback = await chunks(await ask(model));
    assert.equal(fallback.slice(0, -1).map((c) => c.choices[0].delta.content ?? "").join(""), "OK.");
  });

  test("a rated turn streams the asked number of tokens over about the asked time and ends", async () => {
    model.reset([{ tokens: 300, rate: 600, firstTokenDelay: 20 }]);
    const t0 = performance.now();
    const list = await chunks(await ask(model));
    const elapsed = performance.now() - t0;
    assert.equal(list.filter((c) => c !== "[DONE]" && c.choices[0].delta.content).length, 300);
    assert.equal(list.at(-1), "[DONE]");
    // Only that it was paced at all, never how precisely.
    assert.ok(elapsed > 200, `300 tokens at 600/s were sent in ${elapsed.toFixed(0)} ms`);
  });

  test("a dying turn drops the connection mid-stream; a hanging one stays silent until closed", async () => {
    model.reset([{ die: true, tokens: 3 }, { hang: true }]);
    const res = await ask(model);
    await assert.rejects(res.text(), "the body must fail, not end cleanly");

    const controller = new AbortController();
    const hanging = await ask(model, { signal: controller.signal });
    assert.equal(hanging.status, 200);
    const reader = hanging.body.getReader();
    const read = reader.read();
    const raced = await Promise.race([read.then(() => "data"), new Promise((r) => setTimeout(() => r("silent"), 300))]);
    assert.equal(raced, "silent");
    controller.abort();
    await assert.rejects(read);
  });

  test("bad requests get a clear error", async () => {
    const cases = [
      { path: "/chat/completions", body: "{not json", status: 400, message: "the request body is not JSON" },
      { path: "/embeddings", body: "{}", status: 404, message: "no route POST /v1/embeddings" },
    ];
    for (const c of cases) {
      const res = await fetch(`${model.baseURL}${c.path}`, { method: "POST", body: c.body });
      assert.equal(res.status, c.status, c.path);
      assert.equal((await res.json()).error.message, c.message, c.path);
    }
  });
});
