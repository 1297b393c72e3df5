import type { ErrorTurn } from "../../core/store/errorTurns";
import type { MessageWithParts } from "../contracts";

/** Messages before the session's revert point; ids order as strings. */
export function visibleMessages(messages: MessageWithParts[], revertMessageId: string | null | undefined): MessageWithParts[] {
  if (!revertMessageId) return messages;
  return messages.filter((m) => m.info.id < revertMessageId);
}

export function canLoadEarlier(count: number, limit: number, searchQuery: string): boolean {
  return count >= limit && !searchQuery.trim();
}

/** Error turns to toast now: not shown before, and placed after nothing or after a shown message. */
export function errorTurnsToShow(turns: ErrorTurn[], shownIds: Set<string>, messageIds: Set<string>): ErrorTurn[] {
  return turns.filter((t) => !shownIds.has(t.id) && (!t.afterMessageID || messageIds.has(t.afterMessageID)));
}

export function errorTurnToast(turn: ErrorTurn): { title: string; description: string } {
  const timeout = turn.kind === "request-timeout";
  return {
    title: turn.text.trim() || (timeout ? "请求超时，请稍后重试。" : "会话运行失败。"),
    description: timeout ? "请求超时" : "会话错误",
  };
}

/** A user message can go back into the composer when it is only text (or came from a command). */
export function editableText(message: MessageWithParts, commandDisplay: string | null): string | null {
  if (commandDisplay) return commandDisplay;
  if (message.parts.length === 0 || !message.parts.every((p) => p.type === "text")) return null;
  return message.parts
    .map((p) => (p.type === "text" ? p.text : ""))
    .join("\n")
    .trim();
}

/** The agent, model and variant of the latest user message: the session's controls until the person picks. */
export function latestControls(
  messages: MessageWithParts[],
): { agent: string | null; modelRef: string | null; variant: string | null } | null {
  for (let i = messages.length - 1; i >= 0; i--) {
    const info = messages[i].info;
    if (info.role !== "user") continue;
    return {
      agent: info.agent || null,
      modelRef: info.model ? `${info.model.providerID}/${info.model.modelID}` : null,
      variant: info.model?.variant ?? null,
    };
  }
  return null;
}
