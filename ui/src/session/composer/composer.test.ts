import type { Part } from "@opencode-ai/sdk/v2/client";
import { describe, expect, it, vi } from "vitest";
import type { MessageWithParts } from "../contracts";
import { applyItem, assembleSentText, canSend, removeLastChip, type ChipState } from "./chips";
import { composerKeyAction, createCompositionTracker, wrapIndex, type KeyContext, type KeyInput } from "./keys";
import { cleanFilePath, groupItems, mentionItems, orderedItems, recentFiles, slashItems, type PickerItem } from "./items";
import { collapsePaste, expandAllPastes, expandPaste, prunePastes, removePaste, shouldCollapse } from "./pastes";
import { detectTrigger } from "./triggers";
import { reasoningOptions, variantAfterModelChange } from "./models";

describe("trigger detection at the caret", () => {
  it.each([
    ["/", 1, { kind: "slash", query: "", start: 0, end: 1 }],
    ["  /rev", 6, { kind: "slash", query: "rev", start: 2, end: 6 }],
    ["/rev more", 9, null],
    ["/rev more", 4, { kind: "slash", query: "rev", start: 0, end: 4 }],
    ["a /rev", 6, null],
    ["/a\nb", 4, null],
    ["@", 1, { kind: "mention", query: "", start: 0, end: 1 }],
    ["see @src/ma", 11, { kind: "mention", query: "src/ma", start: 4, end: 11 }],
    ["mail a@b", 8, null],
    ["@@x", 3, null],
    ["@build now", 10, null],
    ["plain text", 10, null],
  ])("%j at %i", (text, caret, expected) => {
    expect(detectTrigger(text, caret)).toEqual(expected);
  });
});

const commands = [
  { id: "1", name: "review", description: "Review changes", source: "command" },
  { id: "2", name: "init", description: "Create AGENTS.md" },
  { id: "3", name: "pdf", description: "Reverse-engineer a PDF", source: "skill" },
  { id: "4", name: "search", source: "mcp" },
];

describe("picker items", () => {
  it("slash items match name or description, label and kind from the source", () => {
    const items = slashItems(commands, "rev");
    expect(items.map((i) => [i.label, i.detail, i.group])).toEqual([
      ["/review", "Review changes", "Commands"],
      ["/pdf", "Reverse-engineer a PDF", "Skills"],
    ]);
    expect(slashItems(commands, "").map((i) => i.detail)).toEqual(["Review changes", "Create AGENTS.md", "Reverse-engineer a PDF", "MCP"]);
    const many = Array.from({ length: 30 }, (_, i) => ({ id: `${i}`, name: `c${i}` }));
    expect(slashItems(many, "")).toHaveLength(15);
  });

  it("mention items: agents, recent and workspace files, filtered by a query, no duplicates", () => {
    const agents = [
      { name: "build", description: "" },
      { name: "plan", description: "Plans work" },
    ];
    const none = mentionItems({ agents, recent: ["src/a.ts"], workspaceFiles: ["src/b.ts"], query: "" });
    expect(none.map((i) => [i.label, i.detail])).toEqual([
      ["@build", "智能体"],
      ["@plan", "Plans work"],
      ["@src/a.ts", "最近文件"],
      ["@src/b.ts", "工作区文件"],
    ]);
    const q = mentionItems({ agents, recent: ["src/a.ts"], workspaceFiles: ["SRC/A.ts", "src/b.ts", "lib/x.ts"], query: "src" });
    expect(q.map((i) => [i.label, i.detail])).toEqual([
      ["@src/a.ts", "最近文件"],
      ["@src/b.ts", "工作区文件"],
    ]);
    const files = Array.from({ length: 20 }, (_, i) => `f${i}.ts`);
    expect(mentionItems({ agents, recent: [], workspaceFiles: files, query: "f" })).toHaveLength(15);
  });

  it("groups in the order Commands, Skills, MCP, Agents, Files", () => {
    const item = (group: PickerItem["group"], label: string): PickerItem => ({
      id: label,
      group,
      label,
      detail: "",
      value: label,
      kind: "file",
    });
    const items = [item("Files", "f"), item("MCP", "m"), item("Agents", "a"), item("Commands", "c"), item("Skills", "s")];
    expect(groupItems(items).map((g) => g.group)).toEqual(["Commands", "Skills", "MCP", "Agents", "Files"]);
    expect(orderedItems(items).map((i) => i.label)).toEqual(["c", "s", "m", "a", "f"]);
  });

  it.each([
    ["src/app.ts:12:4", "src/app.ts"],
    ["src/app.ts:12", "src/app.ts"],
    ["docs/a.md?plain=1#L3", "docs/a.md"],
    ["file:///home/me/a%20b.txt", "/home/me/a b.txt"],
  ])("cleans the path %s", (raw, clean) => expect(cleanFilePath(raw)).toBe(clean));

  it("recent files: newest first, distinct, at most five, from file, patch and tool attachment parts", () => {
    const part = (p: object) => p as Part;
    const msg = (parts: Part[]): MessageWithParts => ({ info: {} as MessageWithParts["info"], parts });
    const messages = [
      msg([part({ type: "file", url: "file:///w/old.ts", filename: "old.ts" })]),
      msg([part({ type: "patch", files: ["a.ts", "b.ts", "c.ts"] })]),
      msg([
        part({ type: "tool", state: { status: "completed", attachments: [{ type: "file", url: "x", filename: "shot.png" }] } }),
        part({ type: "tool", state: { status: "running", attachments: [{ filename: "never.png" }] } }),
        part({ type: "file", url: "u", source: { type: "file", path: "a.ts:3:1" } }),
      ]),
    ];
    expect(recentFiles(messages)).toEqual(["a.ts", "shot.png", "c.ts", "b.ts", "/w/old.ts"]);
  });
});

describe("composer keys", () => {
  const open: KeyContext = { pickerOpen: true, composing: false, textEmpty: false, caretAtStart: false };
  const closed: KeyContext = { ...open, pickerOpen: false };
  const empty: KeyContext = { ...closed, textEmpty: true, caretAtStart: true };
  it.each<[string, KeyInput, KeyContext, string]>([
    ["down", { key: "ArrowDown" }, open, "picker-down"],
    ["ctrl+n", { key: "n", ctrlKey: true }, open, "picker-down"],
    ["cmd+p", { key: "p", metaKey: true }, open, "picker-up"],
    ["up", { key: "ArrowUp" }, open, "picker-up"],
    ["enter applies", { key: "Enter" }, open, "picker-apply"],
    ["shift+enter in picker", { key: "Enter", shiftKey: true }, open, "none"],
    ["escape", { key: "Escape" }, open, "picker-close"],
    ["enter sends", { key: "Enter" }, closed, "send"],
    ["shift+enter newline", { key: "Enter", shiftKey: true }, closed, "none"],
    ["plain n", { key: "n" }, open, "none"],
    ["IME flag", { key: "Enter", isComposing: true }, closed, "none"],
    ["IME key code 229", { key: "Enter", keyCode: 229 }, open, "none"],
    ["composition ending this frame", { key: "Enter" }, { ...closed, composing: true }, "none"],
    ["backspace on empty", { key: "Backspace" }, empty, "remove-chip"],
    ["backspace with text", { key: "Backspace" }, closed, "none"],
  ])("%s", (_, e, ctx, action) => expect(composerKeyAction(e, ctx)).toBe(action));

  it("wraps the highlight both ways", () => {
    expect([wrapIndex(2, 1, 3), wrapIndex(0, -1, 3), wrapIndex(0, 1, 0)]).toEqual([0, 2, 0]);
  });

  it("counts a composition as running until the frame after it ended", () => {
    const frames: (() => void)[] = [];
    const t = createCompositionTracker((cb) => frames.push(cb));
    t.start();
    expect(t.composing()).toBe(true);
    t.end();
    expect(t.composing()).toBe(true);
    frames.forEach((f) => f());
    expect(t.composing()).toBe(false);
  });
});

describe("chips and the sent text", () => {
  const base: ChipState = { text: "", caret: 0, command: null, mentions: [] };
  const review = slashItems(commands, "rev")[0];
  const agent: PickerItem = { id: "agent:plan", group: "Agents", label: "@plan", detail: "", value: "plan", kind: "agent" };

  it("a slash item becomes the command chip; the text after the trigger stays", () => {
    const text = "/rev and more";
    const s = applyItem({ ...base, text }, detectTrigger(text, 4)!, review);
    expect(s).toMatchObject({ text: " and more", caret: 0, command: { command: "review", kind: "command", value: "/review" } });
  });

  it("a mention becomes a chip once and the typed query is removed", () => {
    const text = "look @pl";
    let s = applyItem({ ...base, text }, detectTrigger(text, 8)!, agent);
    expect(s.text).toBe("look ");
    s = applyItem({ ...s, text: "look @p" }, detectTrigger("look @p", 7)!, agent);
    expect(s.mentions).toEqual([{ kind: "agent", label: "@plan", value: "plan", selectionValue: "agent:plan" }]);
  });

  it("backspace removes the last mention, then the command", () => {
    const s: ChipState = {
      ...base,
      command: { command: "r", kind: "command", label: "/r", value: "/r" },
      mentions: [
        { kind: "agent", label: "@a", value: "a", selectionValue: "a" },
        { kind: "file", label: "@b", value: "b", selectionValue: "b" },
      ],
    };
    const one = removeLastChip(s);
    expect(one.mentions.map((m) => m.value)).toEqual(["a"]);
    expect(removeLastChip(removeLastChip(one)).command).toBeNull();
  });

  it.each([
    ["all pieces", "/review", ["plan", "src/a.ts"], "  fix it", "/review @plan @src/a.ts fix it"],
    ["text only", null, [], "\n hi", "hi"],
    ["chips only", "/init", [], "   ", "/init"],
  ])("sent text: %s", (_, command, mentions, text, sent) => {
    const chip = command ? { command: command.slice(1), kind: "command" as const, label: command, value: command } : null;
    const ms = mentions.map((v) => ({ kind: "file" as const, label: `@${v}`, value: v, selectionValue: v }));
    expect(assembleSentText(chip, ms, text)).toBe(sent);
  });

  it("sending needs a connection, a model and something to send", () => {
    const r = { connected: true, modelChosen: true, command: null, mentions: [], text: "", attachments: 0 };
    expect([
      canSend(r),
      canSend({ ...r, text: " x" }),
      canSend({ ...r, attachments: 1 }),
      canSend({ ...r, text: "x", connected: false }),
      canSend({ ...r, text: "x", modelChosen: false }),
    ]).toEqual([false, true, true, false, false]);
  });
});

describe("long pastes", () => {
  const eleven = Array.from({ length: 11 }, (_, i) => `line ${i}`).join("\r\n");

  it("collapses more than ten non-blank lines only", () => {
    expect([shouldCollapse(eleven), shouldCollapse("a\n".repeat(9) + "b"), shouldCollapse("\n".repeat(20))]).toEqual([true, false, false]);
  });

  it("numbers placeholders, expands on send and drops a paste whose placeholder was deleted", () => {
    const first = collapsePaste("before ", { start: 7, end: 7 }, eleven, [], "p1");
    expect(first.text).toBe("before [pasted text 1]");
    expect(first.pastes[0]).toMatchObject({ label: "[pasted text 1]", lines: 11 });
    expect(first.pastes[0].text).not.toContain("\r");
    const second = collapsePaste(first.text, { start: first.text.length, end: first.text.length }, eleven, first.pastes, "p2");
    expect(second.text).toBe("before [pasted text 1][pasted text 2]");
    const edited = second.text.replace("[pasted text 1]", "");
    expect(prunePastes(edited, second.pastes).map((p) => p.id)).toEqual(["p2"]);
    expect(expandAllPastes("a [pasted text 2]", second.pastes)).toBe(`a ${second.pastes[1].text}`);
  });

  it("takes the next number above any placeholder already in the text", () => {
    expect(collapsePaste("[pasted text 7]", { start: 0, end: 0 }, eleven, [], "x").pastes[0].label).toBe("[pasted text 8]");
  });

  it("展开 puts the text in place, 移除 deletes placeholder and paste", () => {
    const p = collapsePaste("x ", { start: 2, end: 2 }, eleven, [], "p1");
    const expanded = expandPaste(p.text + " y", p.pastes, "p1");
    expect(expanded.text).toBe(`x ${p.pastes[0].text} y`);
    expect(expanded.pastes).toEqual([]);
    expect(removePaste(p.text + " y", p.pastes, "p1")).toMatchObject({ text: "x  y", pastes: [] });
  });
});

describe("model controls", () => {
  const model = (providerID: string, variants: string[]) => ({ providerID, providerName: providerID, modelID: "m", name: "M", variants });
  it.each([
    [
      "openai",
      ["high", "custom", "none", "medium", "low", "minimal", "xhigh"],
      ["Provider default", "Fast", "Quick", "Light", "Balanced", "Deep", "Maximum", "custom"],
    ],
    ["anthropic", ["max", "high"], ["Provider default", "Deep".replace("Deep", "Extended"), "Maximum"]],
    ["x", [], ["Provider default"]],
  ])("reasoning options of %s", (provider, variants, labels) => {
    expect(reasoningOptions(model(provider, variants)).map((o) => o.label)).toEqual(labels);
  });

  it("keeps the variant only when the new model offers it", () => {
    expect(variantAfterModelChange("high", model("a", ["high"]))).toBe("high");
    expect(variantAfterModelChange("high", model("a", ["low"]))).toBeNull();
  });
});

vi.useRealTimers();
