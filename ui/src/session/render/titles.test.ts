import { describe, expect, it } from "vitest";
import {
  firstMeaningfulLine,
  partTitle,
  questionSummary,
  reasoningTitle,
  shorten,
  stepFinishTitle,
  systemEvent,
  toolCategory,
  toolDetail,
  toolTitle,
} from "./titles";
import { part, tool } from "./testing/fixtures";

describe("tool categories", () => {
  it.each([
    ["skill", "skill"],
    ["read", "read"],
    ["webfetch", "read"],
    ["cat_file", "read"],
    ["apply_patch", "write"],
    ["edit", "edit"],
    ["str_replace", "edit"],
    ["update_doc", "edit"],
    ["write", "write"],
    ["create_file", "write"],
    ["grep", "search"],
    ["web_search", "search"],
    ["find_files", "search"],
    ["bash", "terminal"],
    ["Shell", "terminal"],
    ["exec", "terminal"],
    ["glob", "glob"],
    ["list", "glob"],
    ["ls", "glob"],
    ["task", "task"],
    ["agent_call", "task"],
    ["todowrite", "write"],
    ["todoread", "read"],
    ["question", "tool"],
  ])("%s is %s", (name, category) => {
    expect(toolCategory(name)).toBe(category);
  });
});

describe("tool titles", () => {
  const long = "x".repeat(100);
  it.each([
    ["read", { filePath: "/repo/src/app.ts" }, "Reviewed app.ts"],
    ["read", { path: "C:\\w\\notes.md" }, "Reviewed notes.md"],
    ["read", {}, "Reviewed file"],
    ["edit", { filePath: "a/b.ts" }, "Updated b.ts"],
    ["edit", {}, "Updated file"],
    ["write", { file: "plain.txt" }, "Write plain.txt"],
    ["write", {}, "Write file"],
    ["apply_patch", { patch: "..." }, "Apply patch"],
    ["list", { path: "/repo/src" }, "Reviewed /repo/src"],
    ["list_files", {}, "Reviewed files"],
    ["grep", { pattern: "TODO" }, "Searched TODO"],
    ["search", { query: long }, `Searched ${"x".repeat(41)}...`],
    ["glob", {}, "Searched code"],
    ["bash", { description: "List files", command: "ls" }, "List files"],
    ["bash", { command: "ls -la" }, "Run ls -la"],
    ["bash", { command: long }, `Run ${"x".repeat(49)}...`],
    ["bash", {}, "Run command"],
    ["task", { subagent_type: "code-reviewer" }, "Code Reviewer task"],
    ["task", {}, "Task"],
    ["todowrite", { todos: [] }, "Update todo list"],
    ["todoread", {}, "Read todo list"],
    ["webfetch", { url: "https://example.com/a" }, "Checked https://example.com/a"],
    ["webfetch", {}, "Checked web page"],
    ["skill", { name: "pdf" }, "Load skill pdf"],
    ["skill", {}, "Load skill"],
    ["my_custom-tool", {}, "my custom tool"],
  ])("%s %j", (name, input, title) => {
    expect(toolTitle(tool(name, "completed", input))).toBe(title);
  });

  it("uses the tool state's title for other tools, shortened to 56", () => {
    expect(toolTitle(tool("mcp_thing", "completed", {}, { title: "y".repeat(80) }))).toBe(`${"y".repeat(53)}...`);
  });

  it("shortens to the limit minus three followed by dots", () => {
    expect(shorten("abcdef", 6)).toBe("abcdef");
    expect(shorten("abcdefg", 6)).toBe("abc...");
  });
});

describe("tool details", () => {
  it.each([
    ["read", { filePath: "/a/b.ts", offset: 10, limit: 50 }, {}, "offset 10 · limit 50"],
    ["bash", { command: "npm test", description: "Run tests" }, {}, "npm test"],
    ["grep", { pattern: "x", path: "src" }, {}, "in src"],
    ["task", { description: "Review the diff" }, {}, "Review the diff"],
    ["task", { subagent_type: "general" }, {}, "General agent"],
    ["webfetch", { url: "https://example.com" }, {}, "https://example.com"],
    ["glob", { pattern: "*.ts" }, {}, '"*.ts"'],
    ["edit", { filePath: "/repo/a.ts" }, {}, "/repo/a.ts"],
    ["multi", { files: ["a.ts", "b.ts", "c.ts"] }, {}, "a.ts +2 more"],
    ["custom", { pattern: "foo" }, {}, '"foo"'],
    ["custom", { summary: "short summary" }, {}, "short summary"],
    ["custom", {}, { output: "<file>\n00001| code\n12: more\n\nThe real line\n" }, "The real line"],
  ])("%s %j", (name, input, extra, detail) => {
    expect(toolDetail(tool(name, "completed", input, extra))).toBe(detail);
  });

  it("skips markup and numbered lines to find the first meaningful output line", () => {
    expect(firstMeaningfulLine("<path>/a</path>\n<content>\n00012| x\n3: y\n  hello  \n")).toBe("hello");
    expect(firstMeaningfulLine("")).toBe("");
  });
});

describe("reasoning titles", () => {
  it.each([
    ["", "Thinking", ""],
    ["[REDACTED]", "Thinking", ""],
    ["**Planning the change**\nFirst I read the file.", "Planning the change", "First I read the file."],
    ["Thinking: about `tests`", "about tests", ""],
    ["Checking the build output. Then fix the error in the parser", "Checking the build output.", "Then fix the error in the parser"],
    ["Short one. Rest of it", "Short one. Rest of it", ""],
    [`${"a".repeat(120)}`, `${"a".repeat(93)}...`, ""],
  ])("%j", (text, title, detail) => {
    expect(reasoningTitle(text)).toEqual({ title, detail });
  });
});

describe("other titles and system events", () => {
  it.each([
    [part("subtask", { agent: "explore", description: "Find callers", prompt: "p" }), "@explore", "Find callers"],
    [part("subtask", { agent: "explore", description: "", prompt: "the prompt" }), "@explore", "the prompt"],
    [part("patch", { hash: "abcdef123456", files: ["a", "b", "c", "d", "e"] }), "Patch abcdef1", "a, b, c +2"],
    [part("patch", { hash: "", files: ["a"] }), "Patch applied", "a"],
    [part("retry", { attempt: 2, error: { data: { message: "rate limited" } } }), "Retry attempt 2", "rate limited"],
    [part("retry", { attempt: 1, error: { data: { message: "boom" } } }), "Retrying", "boom"],
    [part("compaction", { auto: true, overflow: true }), "Context limit reached", ""],
    [part("compaction", { auto: true }), "Context auto-compacted", ""],
    [part("compaction", { auto: false }), "Context compacted", ""],
  ])("%#", (p, title, detail) => {
    expect(partTitle(p)).toEqual({ title, detail });
  });

  it("formats step finish with the cost to four decimals", () => {
    expect(stepFinishTitle("stop", 0.01234)).toBe("Step finished: stop · $0.0123");
  });

  it.each([
    [{ type: "retry", attempt: 2, error: { data: { message: "overloaded" } } }, "重试", "重试第 2 次：overloaded"],
    [{ type: "retry", attempt: 0, error: { data: {} } }, "重试", "请求失败，正在重试。"],
    [{ type: "compaction", auto: true }, "自动压缩", "上下文已自动压缩"],
    [{ type: "compaction", auto: false }, "压缩", "上下文已压缩"],
    [{ type: "snapshot", snapshot: "abc" }, "快照", "快照 abc"],
    [{ type: "subtask", description: "d" }, "子任务", "d"],
    [{ type: "brand-new" }, "系统事件", "brand-new"],
  ])("%j", (p, label, body) => {
    expect(systemEvent(p)).toEqual({ label, body });
  });
});

describe("question summaries", () => {
  const questions = [
    { question: "Which db?", header: "DB", options: [] },
    { question: "Why?", header: "", options: [] },
  ];
  it("shows answers once answered, with empty answers as unanswered", () => {
    const s = questionSummary(tool("question", "completed", { questions }, { metadata: { answers: [["Postgres", "SQLite"], []] } }));
    expect(s.state).toBe("已回答");
    expect(s.items).toEqual([
      { header: "DB", text: "Which db?", answer: "Postgres, SQLite" },
      { header: "问题", text: "Why?", answer: "未作答" },
    ]);
  });

  it("waits for an answer while running", () => {
    const s = questionSummary(tool("question", "running", { questions }));
    expect(s.state).toBe("等待回答");
    expect(s.items.map((i) => i.answer)).toEqual([null, null]);
  });

  it("without questions asks for more information", () => {
    const s = questionSummary(tool("question", "running", {}));
    expect([s.state, s.empty]).toEqual(["等待回答", "需要用户补充信息后继续。"]);
  });
});
