// Placeholder; the rendering layer replaces it.
import type { MessageWithParts, TodoItem } from "../contracts";

export interface MessageListProps {
  sessionId: string;
  messages: MessageWithParts[];
  /** The composer follows a run of this session. */
  running: boolean;
  /** A question card is shown: question tool parts of the streaming message are hidden. */
  questionCardShown: boolean;
  /** In-session search: matched message ids, the current one, and the query to mark in text. */
  search?: { query: string; matchIds: Set<string>; currentId: string | null };
  onResend?: (message: MessageWithParts) => void;
  onRegenerate?: (message: MessageWithParts) => void;
  onEdit?: (message: MessageWithParts) => void;
  onOpenSession?: (sessionId: string) => void;
  /** Slash-command display of a user message, when it came from a command. */
  commandDisplay?: (message: MessageWithParts) => string | null;
}

export declare function MessageList(props: MessageListProps): React.ReactElement;

export interface TodoPanelProps {
  messages: MessageWithParts[];
  cached: TodoItem[];
}

export declare function TodoPanel(props: TodoPanelProps): React.ReactElement | null;
