// In-session search: whether a message contains the query in anything the transcript shows of it.
import type { Part } from "@opencode-ai/sdk/v2/client";
import type { MessageWithParts } from "../contracts";
import { isDropped } from "./layout";

/** Strings compare as they are; anything else as its JSON, lower-cased by the caller. */
function asText(value: unknown): string {
  if (value === undefined || value === null) return "";
  if (typeof value === "string") return value;
  try {
    return JSON.stringify(value) ?? "";
  } catch {
    return "";
  }
}

/** The searchable values of one part. */
export function partSearchValues(part: Part): unknown[] {
  switch (part.type) {
    case "text":
    case "reasoning":
      return [part.text];
    case "tool": {
      const state = part.state as { status?: string; input?: unknown; output?: unknown; error?: unknown; metadata?: unknown };
      const values: unknown[] = [part.tool, state?.input];
      if (state?.status === "completed") values.push(state.output);
      if (state?.status === "error") values.push(state.error);
      const meta = state?.metadata as { diagnostics?: unknown } | undefined;
      for (const d of diagnosticsList(meta?.diagnostics)) {
        values.push(d.message, d.severity, d.location, d.source, d.code);
      }
      return values;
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
    case "retry": {
      const data = part.error?.data;
      return ["retry", part.attempt, data?.message, data?.statusCode, data?.responseBody, data?.metadata];
    }
    case "compaction":
      return ["compaction", part.auto ? "auto" : "manual", part.overflow ? "overflow" : null, part.tail_start_id];
    default:
      return [];
  }
}

type Diagnostic = { message?: unknown; severity?: unknown; location?: unknown; source?: unknown; code?: unknown };

/** Diagnostics come as a list or as lists keyed by file. */
function diagnosticsList(value: unknown): Diagnostic[] {
  if (Array.isArray(value)) return value.filter((d): d is Diagnostic => !!d && typeof d === "object");
  if (value && typeof value === "object") return Object.values(value).flatMap(diagnosticsList);
  return [];
}

/** True when the lower-cased query occurs in the message; an empty query matches nothing. */
export function messageMatches(message: MessageWithParts, query: string, commandDisplay?: string | null): boolean {
  const needle = query.trim().toLowerCase();
  if (!needle) return false;
  const hit = (value: unknown) => asText(value).toLowerCase().includes(needle);
  if (commandDisplay && hit(commandDisplay)) return true;
  return message.parts.some((part) => !isDropped(part) && partSearchValues(part).some(hit));
}

/** Ids of the matching messages, in transcript order. */
export function matchingMessageIds(
  messages: MessageWithParts[],
  query: string,
  commandDisplay?: (message: MessageWithParts) => string | null,
): string[] {
  if (!query.trim()) return [];
  return messages.filter((m) => messageMatches(m, query, commandDisplay?.(m))).map((m) => m.info.id);
}
