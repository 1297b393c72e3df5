// Small message and part builders for the rendering tests.
import type { Part, ReasoningPart, TextPart, ToolPart } from "@opencode-ai/sdk/v2/client";
import type { MessageWithParts } from "../../contracts";

let seq = 0;
const nextId = (prefix: string) => `${prefix}${String(++seq).padStart(4, "0")}`;

export function text(value: string, extra: Partial<TextPart> = {}): TextPart {
  return { id: nextId("prt_t"), sessionID: "s1", messageID: "m", type: "text", text: value, ...extra };
}

export function reasoning(value: string, ended = true): ReasoningPart {
  return {
    id: nextId("prt_r"),
    sessionID: "s1",
    messageID: "m",
    type: "reasoning",
    text: value,
    time: { start: 1, ...(ended ? { end: 2 } : {}) },
  };
}

export function tool(name: string, status: string, input: Record<string, unknown> = {}, extra: Record<string, unknown> = {}): ToolPart {
  const state = {
    status,
    input,
    ...(status === "completed" ? { output: "", title: "", metadata: {}, time: { start: 1, end: 2 } } : {}),
    ...extra,
  };
  return {
    id: nextId("prt_x"),
    sessionID: "s1",
    messageID: "m",
    type: "tool",
    callID: nextId("call"),
    tool: name,
    state,
  } as unknown as ToolPart;
}

export function part(type: string, fields: Record<string, unknown> = {}): Part {
  return { id: nextId("prt_o"), sessionID: "s1", messageID: "m", type, ...fields } as unknown as Part;
}

export function user(id: string, parts: Part[]): MessageWithParts {
  return {
    info: { id, sessionID: "s1", role: "user", time: { created: 1 }, agent: "build", model: { providerID: "p", modelID: "m" } },
    parts: parts.map((p) => ({ ...p, messageID: id })),
  };
}

export function assistant(id: string, parts: Part[], completed = true): MessageWithParts {
  return {
    info: {
      id,
      sessionID: "s1",
      role: "assistant",
      time: completed ? { created: 1, completed: 2 } : { created: 1 },
      parentID: "",
      modelID: "m",
      providerID: "p",
      mode: "build",
      agent: "build",
      path: { cwd: "/w", root: "/w" },
      cost: 0,
      tokens: { input: 0, output: 0, reasoning: 0, cache: { read: 0, write: 0 } },
    },
    parts: parts.map((p) => ({ ...p, messageID: id })),
  };
}
