import type { QueryClient } from "@tanstack/react-query";
import type { OpencodeClient } from "@opencode-ai/sdk/v2/client";
import type { EngineConnection } from "../engine/connection";
import type { QuillionServerClient } from "../server/client";
import type { ServerScope } from "../server/scope";

/** What every settings section works on: the selected workspace's engine and, when it has one, its server. */
export interface SettingsContext {
  connection: EngineConnection;
  engine: OpencodeClient;
  /** Null when the workspace has no writable server behind it. */
  scope: ServerScope | null;
  server: QuillionServerClient | null;
}

export interface SectionProps {
  ctx: SettingsContext;
}

/** Recovery is shown also when no workspace resolves; then its ctx is null. */
export interface RecoveryProps {
  ctx: SettingsContext | null;
}

/** Loads what a section needs before it shows (failures are left to the section's own queries). */
export type SectionPrefetch = (ctx: SettingsContext, qc: QueryClient) => Promise<unknown>;
