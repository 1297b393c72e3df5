// Shapes shared by the chat's data layer, event stream, rendering and screen.
import type { Agent, Message, Part, PermissionRequest, QuestionRequest } from "@opencode-ai/sdk/v2/client";

/** One cached message with its parts, as the engine lists them. */
export interface MessageWithParts {
  info: Message;
  parts: Part[];
}

export interface PendingPermission extends PermissionRequest {
  receivedAt: number;
}

export interface PendingQuestion extends QuestionRequest {
  receivedAt: number;
}

export interface TodoItem {
  id: string;
  content: string;
  status: string;
  priority: string;
}

export interface ComposerCommand {
  id: string;
  name: string;
  description?: string;
  source?: string;
  template?: string;
}

export interface ModelOption {
  providerID: string;
  providerName: string;
  modelID: string;
  name: string;
  /** Keys of the model's `variants`. */
  variants: string[];
}

export interface Attachment {
  id: string;
  name: string;
  mimeType: string;
  size: number;
  kind: "image" | "file";
  file: File;
  previewUrl?: string;
}

export interface CollapsedPaste {
  id: string;
  label: string;
  text: string;
  lines: number;
}

export interface ChatControls {
  agent?: string | null;
  modelRef?: string | null;
  variant?: string | null;
}

export interface SendInput {
  /** null: a session is created first and opened. */
  sessionId: string | null;
  /** The text as sent (chips and collapsed pastes already expanded). */
  text: string;
  attachments: Attachment[];
  controls: ChatControls;
}

export type PermissionReply = "once" | "always" | "reject";

/** What the screens may do with the engine of the active workspace. */
export interface ChatActions {
  /** Resolves true when the request was accepted (the composer clears), false otherwise. */
  send(input: SendInput): Promise<boolean>;
  /** Readies what a send to this session needs before Enter (the text may still be thrown away). */
  prepareSend?(sessionId: string): void;
  stop(sessionId: string): Promise<void>;
  resend(sessionId: string, message: MessageWithParts): Promise<void>;
  regenerate(sessionId: string, message: MessageWithParts): Promise<void>;
  answerPermission(requestId: string, reply: PermissionReply): Promise<void>;
  answerQuestion(requestId: string, answers: string[][]): Promise<void>;
  dismissQuestion(requestId: string): Promise<void>;
  /** Creates a session and opens its route; null when it failed (the toast is shown). */
  createSession(): Promise<string | null>;
  renameSession(sessionId: string, title: string): Promise<void>;
  deleteSession(sessionId: string): Promise<void>;
  interruptionBusy: boolean;
}

export type { Agent };
