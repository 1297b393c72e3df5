import { describe, expect, it } from "vitest";
import {
  buildListLayout,
  chunkStatus,
  defaultLayoutOptions,
  messageBlocks,
  partRole,
  runStatus,
  shownParts,
  stepChunks,
  streamingMessageId,
  toolChunkTitle,
  type Row,
} from "./layout";
import { assistant, part, reasoning, text, tool, user } from "./testing/fixtures";

const opts = defaultLayoutOptions;

describe("part roles and dropped parts", () => {
  it.each([
    ["agent", "agent"],
    ["compaction", "system"],
    ["retry", "system"],
    ["file", "file"],
    ["patch", "commit"],
    ["reasoning", "reasoning"],
    ["snapshot", "checkpoint"],
    ["subtask", "task"],
    ["text", "text"],
    ["tool", "tool"],
    ["step-start", "hidden"],
    ["step-finish", "hidden"],
    ["something-new", "unknown"],
  ])("%s has role %s", (type, role) => {
    expect(partRole(part(type))).toBe(role);
  });

  it("drops synthetic and ignored parts and never shows step markers", () => {
    const m = assistant("m1", [
      text("shown"),
      text("made up", { synthetic: true }),
      text("skip", { ignored: true }),
      part("step-start"),
      part("step-finish", { reason: "stop", cost: 0 }),
    ]);
    expect(shownParts(m, false, opts).map((p) => (p.type === "text" ? p.text : p.type))).toEqual(["shown"]);
  });

  it("hides reasoning only when thinking is not shown", () => {
    const m = assistant("m1", [reasoning("hmm"), text("a")]);
    expect(shownParts(m, false, { ...opts, showReasoning: false }).map((p) => p.type)).toEqual(["text"]);
    expect(shownParts(m, false, opts).map((p) => p.type)).toEqual(["reasoning", "text"]);
  });
});

describe("blocks of one message", () => {
  it("joins consecutive text parts into one text block", () => {
    const blocks = messageBlocks([text("one"), text("two")]);
    expect(blocks).toHaveLength(1);
    expect(blocks[0]).toMatchObject({ kind: "text", text: "one\n\ntwo" });
  });

  it("gathers reasoning and tools between standalone parts into step groups", () => {
    const blocks = messageBlocks([
      text("start"),
      reasoning("think"),
      tool("read", "completed"),
      part("file", { mime: "text/plain", url: "file:///a" }),
      tool("bash", "completed"),
      text("end"),
    ]);
    expect(blocks.map((b) => (b.kind === "steps" ? `steps:${b.parts.length}` : b.kind))).toEqual([
      "text",
      "steps:2",
      "single",
      "steps:1",
      "text",
    ]);
  });

  it("splits step groups into reasoning chunks and same-tool chunks", () => {
    const chunks = stepChunks([
      reasoning("a"),
      reasoning("b"),
      tool("read", "completed"),
      tool("read", "completed"),
      tool("grep", "completed"),
      tool("question", "completed"),
      reasoning("c"),
    ]);
    expect(chunks.map((c) => `${c.kind}:${c.parts.length}`)).toEqual(["reasoning:2", "tools:2", "tools:1", "questions:1", "reasoning:1"]);
  });
});

describe("chunk titles and status", () => {
  const many = (name: string, n = 3) => Array.from({ length: n }, () => tool(name, "completed"));
  it.each([
    ["read", "Reviewed 3 files"],
    ["grep", "Searched 3 times"],
    ["web_search", "已搜索网页 3 次"],
    ["websearch_exa", "已搜索网页 3 次"],
    ["code-search", "code search 3 次"],
    ["glob", "Scanned 3 locations"],
    ["list", "Scanned 3 locations"],
    ["bash", "Ran 3 commands"],
    ["edit", "Updated 3 files"],
    ["write", "Updated 3 files"],
    ["task", "Delegated 3 tasks"],
    ["skill", "Loaded 3 skills"],
    ["mystery_tool", "mystery tool (3)"],
  ])("three %s calls: %s", (name, title) => {
    expect(toolChunkTitle(many(name))).toBe(title);
  });

  it("a single call takes the call's own title", () => {
    expect(toolChunkTitle([tool("read", "completed", { filePath: "/a/b/c.ts" })])).toBe("Reviewed c.ts");
  });

  it.each([
    [["completed", "error"], "error"],
    [["failed"], "error"],
    [["completed", "running"], "running"],
    [["in-progress"], "running"],
    [["working", "pending"], "running"],
    [["completed", "queued"], "pending"],
    [["completed", "done", "ok", "success"], "done"],
    [["completed", "mystery"], "pending"],
  ])("statuses %j give %s", (statuses, status) => {
    expect(chunkStatus(statuses)).toBe(status);
  });
});

describe("the list layout", () => {
  it("takes the latest assistant message without completion time as streaming", () => {
    expect(streamingMessageId([user("u1", [text("hi")]), assistant("a1", [text("x")], false)])).toBe("a1");
    expect(streamingMessageId([assistant("a0", [], false), user("u1", [text("hi")]), assistant("a1", [text("x")])])).toBeNull();
    expect(streamingMessageId([user("u1", [text("hi")])])).toBeNull();
  });

  it("moves the streaming message's unfinished tools to the footer", () => {
    const running = tool("bash", "running", { command: "ls" });
    const pending = tool("read", "pending");
    const noStatus = tool("grep", "");
    const done = tool("glob", "completed");
    const layout = buildListLayout([user("u1", [text("go")]), assistant("a1", [done, running, pending, noStatus], false)], true, opts);
    expect(layout.footerTools.map((t) => t.tool)).toEqual(["bash", "read", "grep"]);
    const msgRow = layout.rows.find((r) => r.key === "a1") as Extract<Row, { kind: "message" }>;
    expect(msgRow.parts.map((p) => (p.type === "tool" ? p.tool : p.type))).toEqual(["glob"]);
    expect(layout.rows[layout.rows.length - 1]).toMatchObject({ kind: "footer", status: "Searched code" });
  });

  it("an unfinished answer of a session the engine reports idle is not streaming: no footer, no status", () => {
    const dead = [user("u1", [text("go")]), assistant("a1", [text("partial"), tool("bash", "running")], false)];
    const live = buildListLayout(dead, false, opts);
    expect([live.streamingId, live.rows.at(-1)?.kind]).toEqual(["a1", "footer"]);
    const settled = buildListLayout(dead, false, { ...opts, settled: true });
    expect(settled.streamingId).toBeNull();
    expect(settled.rows.map((r) => r.kind)).toEqual(["message", "message"]);
    expect((settled.rows[1] as Extract<Row, { kind: "message" }>).streaming).toBe(false);
  });

  it("leaves unfinished tools of completed messages in place", () => {
    const layout = buildListLayout([assistant("a1", [tool("bash", "running")])], false, opts);
    expect(layout.footerTools).toEqual([]);
    expect(layout.rows.map((r) => r.kind)).toEqual(["message"]);
  });

  it("merges neighbouring step-only messages of the same side into one cluster", () => {
    const layout = buildListLayout(
      [
        user("u1", [text("go")]),
        assistant("a1", [tool("read", "completed")]),
        assistant("a2", [reasoning("hm"), tool("read", "completed")]),
        assistant("a3", [text("done")]),
        assistant("a4", [tool("bash", "completed")]),
      ],
      false,
      opts,
    );
    expect(layout.rows.map((r) => `${r.kind}:${r.key}`)).toEqual(["message:u1", "cluster:a1", "message:a3", "message:a4"]);
    const cluster = layout.rows[1] as Extract<Row, { kind: "cluster" }>;
    expect(cluster.messages.map((m) => m.info.id)).toEqual(["a1", "a2"]);
    expect(cluster.parts).toHaveLength(3);
  });

  it("skips messages with nothing to show", () => {
    const layout = buildListLayout([user("u1", [text("x", { synthetic: true })]), assistant("a1", [part("step-start")])], false, opts);
    expect(layout.rows).toEqual([]);
  });

  it("hides question tools of the streaming message while a question card is shown", () => {
    const q = tool("question", "running", { questions: [] });
    const answered = tool("question", "completed", { questions: [] });
    const a = assistant("a1", [answered, q, text("x")], false);
    // A running question would be a footer tool anyway; a completed one stays unless the card is up.
    expect(shownParts(a, true, { ...opts, questionCardShown: true }).map((p) => p.type)).toEqual(["text"]);
    expect(shownParts(a, true, opts).map((p) => p.type)).toEqual(["tool", "text"]);
  });
});

describe("the run status line", () => {
  const streaming = (...parts: Parameters<typeof assistant>[1]) => assistant("a1", parts, false);
  it.each([
    ["footer tool title", null, [tool("bash", "running", { command: "ls" })], opts, "Run ls"],
    ["sending before anything streams", "none", [], opts, "发送中"],
    ["no parts yet", null, [], opts, "回复中"],
    ["hidden reasoning", null, [reasoning("x", false)], { ...opts, showReasoning: false }, "思考中"],
    ["shown reasoning", null, [reasoning("x", false)], opts, null],
    ["empty text", null, [text("")], opts, "回复中"],
    ["text", null, [text("hello")], opts, null],
    ["finished tool", null, [tool("read", "completed", { filePath: "a.md" })], opts, "Reviewed a.md"],
    ["retry", null, [part("retry", { attempt: 3, error: { data: { message: "x" } } })], opts, "第 3 次重试"],
    ["retry without attempt", null, [part("retry", { attempt: 0, error: { data: { message: "x" } } })], opts, "重试中"],
    ["step start", null, [text("hi"), part("step-start")], opts, "回复中"],
  ] as const)("%s", (_name, none, parts, options, expected) => {
    const message = none ? null : streaming(...parts);
    const footer = message ? message.parts.filter((p) => p.type === "tool" && p.state.status === "running") : [];
    expect(runStatus(message, footer as never, options)).toBe(expected);
  });

  it("shows only while running or streaming", () => {
    expect(buildListLayout([user("u1", [text("x")])], false, opts).status).toBeNull();
    expect(buildListLayout([user("u1", [text("x")])], true, opts).status).toBe("发送中");
  });
});
