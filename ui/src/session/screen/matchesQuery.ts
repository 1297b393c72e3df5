// Stand-in for the rendering layer's matcher until it lands; same signature.
import type { Part } from "@opencode-ai/sdk/v2/client";
import type { MessageWithParts } from "../contracts";

const hay = (v: unknown): string => (typeof v === "string" ? v : v === undefined || v === null ? "" : JSON.stringify(v)).toLowerCase();

function partValues(part: Part): unknown[] {
  switch (part.type) {
    case "text":
    case "reasoning":
      return [part.text];
    case "tool": {
      const s = part.state;
      return [part.tool, s.input, s.status === "completed" ? s.output : null, s.status === "error" ? s.error : null];
    }
    case "file":
      return [part.filename, part.url];
    case "agent":
      return [part.name];
    case "subtask":
      return [part.agent, part.prompt, part.description];
    case "patch":
      return [part.hash, part.files];
    case "snapshot":
      return [part.snapshot];
    default:
      return [];
  }
}

export function matchesQuery(message: MessageWithParts, query: string, commandDisplay?: string | null): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return false;
  if (commandDisplay && commandDisplay.toLowerCase().includes(q)) return true;
  return message.parts.some((p) => partValues(p).some((v) => hay(v).includes(q)));
}
