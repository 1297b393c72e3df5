// Which text deltas belong to the reply being written right now in the open session.
import type { MessageWithParts } from "../contracts";
import type { EngineEvent } from "./normalize";

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const rec = (v: unknown): Record<string, unknown> => (typeof v === "object" && v !== null ? (v as Record<string, unknown>) : {});

/** The last text part of the last message, when that message is the assistant's. */
export function liveTailPartId(messages: readonly MessageWithParts[] | undefined): string | null {
  const last = messages?.[messages.length - 1];
  if (!last || last.info.role !== "assistant") return null;
  for (let i = last.parts.length - 1; i >= 0; i--) if (last.parts[i].type === "text") return last.parts[i].id;
  return null;
}

export interface LiveTracker {
  /** Called for every arriving event, before it is applied. */
  observe(e: EngineEvent, openSessionId: string | null): void;
  isLive(e: EngineEvent, openSessionId: string | null, messages: () => readonly MessageWithParts[] | undefined): boolean;
  /** The role a message of the open session was announced with, if it was. */
  roleOf(messageId: string): string | undefined;
}

export function createLiveTracker(): LiveTracker {
  let session: string | null = null;
  const partTypes = new Map<string, string>();
  const messageRoles = new Map<string, string>();

  // What is known belongs to one open session; another one starts afresh.
  function follow(openSessionId: string | null) {
    if (openSessionId === session) return;
    session = openSessionId;
    partTypes.clear();
    messageRoles.clear();
  }

  return {
    observe(e, openSessionId) {
      follow(openSessionId);
      if (!openSessionId) return;
      if (e.type === "message.part.updated") {
        const part = rec(e.properties.part);
        if (str(part.sessionID || e.properties.sessionID) === openSessionId && str(part.id)) {
          partTypes.set(str(part.id), str(part.type));
        }
      } else if (e.type === "message.updated" || e.type === "message.created") {
        const info = rec(e.properties.info);
        if (str(info.sessionID || e.properties.sessionID) === openSessionId && str(info.id)) {
          messageRoles.set(str(info.id), str(info.role));
        }
      }
    },
    isLive(e, openSessionId, messages) {
      follow(openSessionId);
      const p = e.properties;
      if (e.type !== "message.part.delta" || p.field !== "text" || !str(p.delta)) return false;
      if (!openSessionId || p.sessionID !== openSessionId) return false;
      const partID = str(p.partID);
      const type = partTypes.get(partID);
      if (type !== undefined && type !== "text") return false;
      const role = messageRoles.get(str(p.messageID));
      if (role !== undefined && role !== "assistant") return false;
      if (type === "text") return true;
      return liveTailPartId(messages()) === partID;
    },
    roleOf: (messageId) => messageRoles.get(messageId),
  };
}
