// The members of quillion-server answers that the interface reads. Answers may carry more.

export interface ServerHealth {
  ok: boolean;
  version?: string;
  workspaces?: number;
  uptimeMs?: number;
}

export interface ServerWorkspace {
  id: string;
  name: string;
  directory?: string | null;
  path?: string | null;
  opencode?: { directory?: string | null; baseUrl?: string | null } | null;
}

export interface ServerWorkspaceList {
  items: ServerWorkspace[];
  activeId?: string | null;
}

export interface Items<T = Record<string, unknown>> {
  items: T[];
}

export interface PluginList extends Items {
  loadOrder?: string[];
}

export interface McpServerEntry {
  name: string;
  config: Record<string, unknown>;
  source: string;
  disabledByTools: boolean;
}

export interface McpServerList {
  workspace: McpServerEntry[];
  global: McpServerEntry[];
}

export interface MaterializedSessions {
  created: unknown[];
  existing: unknown[];
  openSessionId: string | null;
}

export interface ExportWarning {
  id: string;
  label: string;
  detail: string;
}

export interface WorkspaceExport {
  skills: unknown[];
  commands: unknown[];
  files: unknown[];
  opencode: unknown;
  quillion: unknown;
  [key: string]: unknown;
}

export interface InboxUpload {
  ok: boolean;
  path: string;
  bytes: number;
}

export interface SkillFile {
  path: string;
  content: string;
}

export interface PublishBundleInput {
  payload: unknown;
  bundleType: string;
  name: string;
  timeoutMs?: number;
}

export interface BindingInput {
  channel: string;
  identityId?: string | null;
  peerId: string;
  directory?: string | null;
}

export interface TestMessageInput {
  channel: string;
  text: string;
  identityId?: string | null;
  directory?: string | null;
  peerId?: string | null;
  autoBind?: boolean;
}

export interface FeishuIdentityInput {
  id?: string | null;
  appId?: string | null;
  appSecret?: string | null;
  enabled?: boolean;
  domain?: string | null;
  dmPolicy?: string | null;
  groupPolicy?: string | null;
  allowFrom?: string[] | null;
  groupAllowFrom?: string[] | null;
  requireMention?: boolean;
}

export interface DingTalkIdentityInput {
  clientId: string;
  clientSecret: string;
  id?: string | null;
  enabled?: boolean;
  dmPolicy?: string | null;
  groupPolicy?: string | null;
  allowFrom?: string[] | null;
  groupAllowFrom?: string[] | null;
  requireMention?: boolean;
  messageType?: string | null;
  cardTemplateId?: string | null;
  cardTemplateKey?: string | null;
  cardDegradeMs?: number | null;
  ackReaction?: string | null;
  robotCode?: string | null;
}

export interface WechatLoginStartInput {
  id?: string | null;
  force?: boolean;
}

export interface WechatLoginWaitInput {
  id?: string | null;
  sessionKey: string;
  timeoutMs?: number | null;
}
