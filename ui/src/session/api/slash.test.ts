import type { Command, Part } from "@opencode-ai/sdk/v2/client";
import { describe, expect, it } from "vitest";
import type { SlashCommandRecord } from "../../core/store/slashCommands";
import type { MessageWithParts } from "../contracts";
import { COMPACT_COMMAND, commandDisplayOf, composerCommands, parseSlashCommand } from "./slash";

describe("slash-command parsing", () => {
  it.each([
    ["/review\nfix the tests", { name: "review", arguments: "fix the tests", display: "/review fix the tests" }],
    ["  /compact  ", { name: "compact", arguments: "", display: "/compact" }],
    ["/init   the repo", { name: "init", arguments: "the repo", display: "/init the repo" }],
    ["/review one\ntwo\n\nthree", { name: "review", arguments: "one\ntwo\n\nthree", display: "/review one\ntwo\n\nthree" }],
    ["/ns/cmd x", { name: "ns/cmd", arguments: "x", display: "/ns/cmd x" }],
    ["/review\r\nline", { name: "review", arguments: "line", display: "/review line" }],
  ])("%j is a command", (text, want) => {
    const got = parseSlashCommand(text);
    expect(got && { ...got, arguments: got.arguments.replace(/\r/g, "") }).toEqual({
      ...want,
      display: want.display,
    });
  });

  it.each(["plain text", "/", "/ review", "//review", "say /review", "", "   "])("%j is not a command", (text) => {
    expect(parseSlashCommand(text)).toBeNull();
  });
});

describe("composer commands", () => {
  const review = { name: "review", description: "Review", source: "command", template: "Review the diff", hints: [] } as Command;

  it("maps the engine's commands and puts the built-in compact first", () => {
    expect(composerCommands([review])).toEqual([
      COMPACT_COMMAND,
      { id: "cmd:review", name: "review", description: "Review", source: "command", template: "Review the diff" },
    ]);
  });

  it("leaves out the built-in when the engine lists compact itself", () => {
    const own = { ...review, name: "compact" };
    expect(composerCommands([own]).map((c) => c.id)).toEqual(["cmd:compact"]);
  });

  it("offers only compact when the list could not be read", () => {
    expect(composerCommands(null)).toEqual([COMPACT_COMMAND]);
  });
});

describe("display of user messages that came from a command", () => {
  const commands = composerCommands([
    { name: "review", source: "command", template: "Review the current diff carefully.", hints: [] },
    { name: "docs", source: "mcp", template: "  Write the docs.  ", hints: [] },
  ]);
  const message = (id: string, texts: string[], role: "user" | "assistant" = "user"): MessageWithParts => ({
    info: { id, role, sessionID: "s", time: { created: 1 } } as MessageWithParts["info"],
    parts: texts.map((text, i) => ({ id: `p${i}`, type: "text", text }) as Part),
  });
  const record: SlashCommandRecord = { command: "review", arguments: "a", display: "/review a", sessionID: "s", submittedAt: 1 };

  it.each([
    ["a remembered record wins, source filled in", message("m1", ["whatever"]), { m1: record }, "/review a", "command"],
    ["text that parses as a known command", message("m2", ["/docs now"]), {}, "/docs now", "mcp"],
    ["unknown command name: ordinary text", message("m3", ["/nope x"]), {}, null, undefined],
    ["text equal to a template", message("m4", ["Review the current diff carefully."]), {}, "/review", "command"],
    ["template then a blank line then arguments", message("m5", ["Write the docs.\n\nfor the API"]), {}, "/docs for the API", "mcp"],
    ["template followed by text on the same line", message("m6", ["Write the docs. now"]), {}, null, undefined],
    ["assistant messages are never commands", message("m7", ["/docs"], "assistant"), {}, null, undefined],
  ])("%s", (_name, m, records, display, source) => {
    const got = commandDisplayOf(m, records, commands);
    expect(got?.display ?? null).toBe(display);
    expect(got?.source).toBe(source);
  });
});
