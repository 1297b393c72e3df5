// Which message actions a message offers and what "copy" copies.
import type { Part } from "@opencode-ai/sdk/v2/client";
import type { MessageWithParts } from "../contracts";
import { isDropped } from "./layout";

/** Messages that show a command, or only text and reasoning, get actions. */
export function offersActions(message: MessageWithParts, command: string | null): boolean {
  if (command) return true;
  const parts = message.parts.filter((p) => !isDropped(p) && p.type !== "step-start" && p.type !== "step-finish");
  return parts.some((p) => p.type === "text") && parts.every((p) => p.type === "text" || p.type === "reasoning");
}

/** The command display, else the message's text and reasoning joined. */
export function copyableText(message: MessageWithParts, command: string | null): string {
  if (command) return command;
  return message.parts
    .filter((p): p is Extract<Part, { type: "text" | "reasoning" }> => !isDropped(p) && (p.type === "text" || p.type === "reasoning"))
    .map((p) => p.text.trim())
    .filter(Boolean)
    .join("\n\n");
}
