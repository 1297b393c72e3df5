import type { Command } from "@opencode-ai/sdk/v2/client";
import type { SlashCommandRecord } from "../../core/store/slashCommands";
import type { ComposerCommand, MessageWithParts } from "../contracts";

export interface SlashCommand {
  name: string;
  arguments: string;
  display: string;
}

export const COMPACT_COMMAND: ComposerCommand = {
  id: "builtin:compact",
  name: "compact",
  description: "Summarize the current session to reduce context size.",
  source: "command",
};

const FIRST_LINE = /^\/([^\s/]\S*)(?:[ \t]+(.*))?$/;

export function slashDisplay(name: string, args: string): string {
  return args ? `/${name} ${args}` : `/${name}`;
}

/** "/name args" on the first line; the following lines belong to the arguments. */
export function parseSlashCommand(text: string): SlashCommand | null {
  const trimmed = text.trim();
  if (!trimmed.startsWith("/")) return null;
  const [first, ...rest] = trimmed.split("\n");
  const match = FIRST_LINE.exec(first.replace(/\r$/, ""));
  if (!match) return null;
  const name = match[1];
  const inline = (match[2] ?? "").replace(/^\s+/, "");
  const args = [inline, ...rest].filter((line, i) => i > 0 || line !== "").join("\n");
  return { name, arguments: args, display: slashDisplay(name, args) };
}

/** The engine's commands for the composer, with the built-in compact first unless the engine has its own. */
export function composerCommands(list: readonly Command[] | null | undefined): ComposerCommand[] {
  const mapped: ComposerCommand[] = (list ?? [])
    .filter((c) => typeof c?.name === "string" && c.name)
    .map((c) => ({ id: `cmd:${c.name}`, name: c.name, description: c.description, source: c.source, template: c.template }));
  return mapped.some((c) => c.name === "compact") ? mapped : [COMPACT_COMMAND, ...mapped];
}

function joinedText(message: MessageWithParts): string {
  return message.parts
    .flatMap((p) => (p.type === "text" && typeof p.text === "string" ? [p.text] : []))
    .join("\n")
    .trim();
}

export interface CommandDisplay {
  command: string;
  arguments: string;
  display: string;
  source?: string;
}

/** How a user message that came from a command is shown: "/name args", or null for an ordinary message. */
export function commandDisplayOf(
  message: MessageWithParts,
  records: Readonly<Record<string, SlashCommandRecord>>,
  commands: readonly ComposerCommand[],
): CommandDisplay | null {
  const record = records[message.info.id];
  if (record) {
    const source = record.source ?? commands.find((c) => c.name === record.command)?.source;
    return { command: record.command, arguments: record.arguments, display: record.display, source };
  }
  if (message.info.role !== "user") return null;
  const text = joinedText(message);
  if (!text) return null;
  const parsed = parseSlashCommand(text);
  const known = parsed ? commands.find((c) => c.name === parsed.name) : undefined;
  if (parsed && known) return { command: parsed.name, arguments: parsed.arguments, display: parsed.display, source: known.source };
  for (const c of commands) {
    const template = c.template?.trim();
    if (!template || !text.startsWith(template)) continue;
    const remainder = text.slice(template.length);
    if (remainder !== "" && !/^[ \t]*\r?\n[ \t]*\r?\n/.test(remainder)) continue;
    const args = remainder.trim();
    return { command: c.name, arguments: args, display: slashDisplay(c.name, args), source: c.source };
  }
  return null;
}
