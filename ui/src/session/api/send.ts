import type { AgentPartInput, FilePartInput, OpencodeClient, Part, PermissionRuleset, TextPartInput } from "@opencode-ai/sdk/v2/client";
import { bytesToBase64 } from "../../bridge/base64";
import { createEngineClient, engineTimeoutMs, unwrap } from "../../engine/client";
import type { EngineConnection } from "../../engine/connection";
import { appFetch } from "../../native/http";
import { withTimeout } from "../../native/timeout";
import { errorText } from "../../core/errorText";
import { markSend } from "../../core/sendMarks";
import type { Attachment, MessageWithParts } from "../contracts";
import { modelRefText, type RequestChoice } from "./model";

export const SYSTEM_TEXT =
  "When you need user confirmation, approval, choices, or clarification, use the question tool. Do not ask for confirmation only in normal assistant text. Do not write approval-needed text as the final answer. For destructive operations such as deleting files or folders, ask with the question tool before proceeding.";

/** Questions always go through; shell commands always ask first. */
export const SESSION_PERMISSION_RULES: PermissionRuleset = [
  { permission: "question", action: "allow", pattern: "*" },
  { permission: "bash", action: "ask", pattern: "*" },
];

export const ERRORS = {
  compactAttachments: "Compact command does not support attachments.",
  compactModel: "A model is required to compact this session.",
  compactUnsupported: "Current OpenCode runtime does not support session compaction.",
  retryNotUser: "Only user messages can be retried.",
  noReusable: "This message has no reusable content.",
  regenerateNotAssistant: "Only assistant messages can be regenerated.",
  missingId: "Message identifier is missing.",
  noPriorUser: "No prior user message was found for this reply.",
  priorNotReusable: "The prior user message has no reusable content.",
} as const;

export type PromptPart = TextPartInput | FilePartInput | AgentPartInput;

/** Re-raises any failure as an Error whose text is safe to show. */
async function failing<T>(work: () => Promise<T>): Promise<T> {
  try {
    return await work();
  } catch (error) {
    throw error instanceof Error ? error : new Error(errorText(error));
  }
}

export async function fileDataUrl(file: Blob, mime: string): Promise<string> {
  const bytes = new Uint8Array(await file.arrayBuffer());
  return `data:${mime};base64,${bytesToBase64(bytes)}`;
}

export async function attachmentParts(attachments: readonly Attachment[]): Promise<FilePartInput[]> {
  return Promise.all(
    attachments.map(async (a) => {
      const mime = a.mimeType || a.file.type || "application/octet-stream";
      return { type: "file" as const, url: await fileDataUrl(a.file, mime), filename: a.name, mime };
    }),
  );
}

export async function promptParts(text: string, attachments: readonly Attachment[]): Promise<PromptPart[]> {
  const parts: PromptPart[] = [];
  if (text) parts.push({ type: "text", text });
  parts.push(...(await attachmentParts(attachments)));
  return parts;
}

export async function applyPermissionRules(client: OpencodeClient, sessionId: string) {
  unwrap(await client.session.update({ sessionID: sessionId, permission: SESSION_PERMISSION_RULES }));
}

// The rules write of the next send, begun while the person types: Enter then waits only for the prompt. The
// engine still gets the rules before the prompt, once per send; a write that failed is made again at the send,
// so its error is reported there as before.
const rulesAhead = new Map<string, Promise<void>>();
const rulesKey = (c: EngineConnection, sessionId: string) => `${c.baseUrl}\n${c.directory ?? ""}\n${sessionId}`;

export function applyPermissionRulesAhead(connection: EngineConnection, sessionId: string): void {
  const key = rulesKey(connection, sessionId);
  if (rulesAhead.has(key)) return;
  const write = applyPermissionRules(createEngineClient(connection), sessionId);
  write.catch(() => {});
  rulesAhead.set(key, write);
}

/** The rules write for this send: the one begun ahead when there is one (it is used once), else a new one. */
export function takePermissionRules(connection: EngineConnection, sessionId: string): Promise<void> {
  const key = rulesKey(connection, sessionId);
  const ahead = rulesAhead.get(key);
  rulesAhead.delete(key);
  const fresh = () => applyPermissionRules(createEngineClient(connection), sessionId);
  return ahead ? ahead.catch(fresh) : fresh();
}

/** Forgets writes begun ahead (tests, and a sign-out that drops every connection). */
export function clearPermissionRulesAhead(): void {
  rulesAhead.clear();
}

/** The directory header: as it is when pure ASCII, URL-encoded otherwise. */
export function directoryHeader(directory: string): string {
  // eslint-disable-next-line no-control-regex
  return /^[\x00-\x7f]*$/.test(directory) ? directory : encodeURIComponent(directory);
}

/**
 * Posts a request the engine client cannot express (a `reasoning_effort` member) straight to the
 * engine, with the same time-out, authorization and directory as the client.
 */
export async function postDirect(connection: EngineConnection, path: string, body: Record<string, unknown>): Promise<unknown> {
  const url = `${connection.baseUrl.replace(/\/+$/, "")}${path}`;
  const headers: Record<string, string> = { "Content-Type": "application/json" };
  if (connection.directory) headers["x-opencode-directory"] = directoryHeader(connection.directory);
  if (connection.auth) headers.Authorization = connection.auth;
  const response = await withTimeout(appFetch, engineTimeoutMs)(url, {
    method: "POST",
    headers,
    body: JSON.stringify(body),
  });
  if (response.status === 204) return {};
  const text = await response.text();
  let parsed: unknown = text;
  try {
    parsed = text ? JSON.parse(text) : {};
  } catch {
    // a body that is not JSON is reported as its text
  }
  if (!response.ok) unwrap({ error: parsed === "" ? `HTTP ${response.status}` : parsed });
  return parsed;
}

export interface PromptRequest {
  connection: EngineConnection;
  sessionId: string;
  parts: PromptPart[];
  choice: RequestChoice;
  /** The permission rules' PATCH, when the caller started it already (beside choosing the model). */
  rules?: Promise<unknown>;
}

/** prompt_async with the permission rules set first and the system text attached. */
export function sendPrompt({ connection, sessionId, parts, choice, rules }: PromptRequest): Promise<unknown> {
  return failing(async () => {
    const client = createEngineClient(connection);
    await (rules ?? applyPermissionRules(client, sessionId));
    const common = {
      model: choice.model ?? undefined,
      agent: choice.agent ?? undefined,
      system: SYSTEM_TEXT,
      parts,
    };
    markSend("prompt-posted");
    const answer = choice.reasoningEffort
      ? await postDirect(connection, `/session/${encodeURIComponent(sessionId)}/prompt_async`, {
          ...common,
          reasoning_effort: choice.reasoningEffort,
        })
      : unwrap(await client.session.promptAsync({ sessionID: sessionId, ...common, variant: choice.variant ?? undefined }));
    markSend("prompt-answered");
    return answer;
  });
}

export interface CommandRequest {
  connection: EngineConnection;
  sessionId: string;
  command: string;
  arguments: string;
  messageId: string;
  attachments: readonly Attachment[];
  choice: RequestChoice;
  rules?: Promise<unknown>;
}

export function sendCommand(req: CommandRequest): Promise<unknown> {
  return failing(async () => {
    const { connection, sessionId, choice } = req;
    const client = createEngineClient(connection);
    if (req.command === "compact") return compact(client, sessionId, req.attachments, choice);
    await (req.rules ?? applyPermissionRules(client, sessionId));
    const common = {
      command: req.command,
      arguments: req.arguments,
      messageID: req.messageId,
      agent: choice.agent ?? undefined,
      model: choice.model ? modelRefText(choice.model) : undefined,
      parts: await attachmentParts(req.attachments),
    };
    if (choice.reasoningEffort) {
      return postDirect(connection, `/session/${encodeURIComponent(sessionId)}/command`, {
        ...common,
        reasoning_effort: choice.reasoningEffort,
      });
    }
    return unwrap(await client.session.command({ sessionID: sessionId, ...common, variant: choice.variant ?? undefined }));
  });
}

async function compact(
  client: OpencodeClient,
  sessionId: string,
  attachments: readonly Attachment[],
  choice: RequestChoice,
): Promise<unknown> {
  if (attachments.length > 0) throw new Error(ERRORS.compactAttachments);
  if (!choice.model) throw new Error(ERRORS.compactModel);
  const session = client.session as Partial<OpencodeClient["session"]>;
  if (typeof session.summarize !== "function") throw new Error(ERRORS.compactUnsupported);
  await applyPermissionRules(client, sessionId);
  return unwrap(
    await client.session.summarize({
      sessionID: sessionId,
      providerID: choice.model.providerID,
      modelID: choice.model.modelID,
    }),
  );
}

/** Parts of a message that can be sent again: text with text, agents with a name, files with a URL and type. */
export function reusableParts(parts: readonly Part[]): PromptPart[] {
  const out: PromptPart[] = [];
  for (const p of parts) {
    if (p.type === "text" && p.text) out.push({ type: "text", text: p.text });
    else if (p.type === "agent" && p.name) out.push({ type: "agent", name: p.name });
    else if (p.type === "file" && p.url && p.mime) out.push({ type: "file", url: p.url, mime: p.mime, filename: p.filename });
  }
  return out;
}

/** What a resend sends again: the user message's reusable parts. */
export function resendParts(message: MessageWithParts): PromptPart[] {
  if (message.info.role !== "user") throw new Error(ERRORS.retryNotUser);
  const parts = reusableParts(message.parts);
  if (parts.length === 0) throw new Error(ERRORS.noReusable);
  return parts;
}

/** What a regenerate sends again: the parts of the nearest user message before the reply. */
export function regenerateSource(
  message: MessageWithParts,
  messages: readonly MessageWithParts[],
): { user: MessageWithParts; parts: PromptPart[] } {
  if (message.info.role !== "assistant") throw new Error(ERRORS.regenerateNotAssistant);
  const id = message.info.id?.trim();
  if (!id) throw new Error(ERRORS.missingId);
  let index = messages.findIndex((m) => m.info.id === id);
  if (index < 0) index = messages.filter((m) => m.info.time.created <= message.info.time.created).length;
  let user: MessageWithParts | undefined;
  for (let i = index - 1; i >= 0; i--) {
    if (messages[i].info.role === "user") {
      user = messages[i];
      break;
    }
  }
  if (!user) throw new Error(ERRORS.noPriorUser);
  const parts = reusableParts(user.parts);
  if (parts.length === 0) throw new Error(ERRORS.priorNotReusable);
  return { user, parts };
}
