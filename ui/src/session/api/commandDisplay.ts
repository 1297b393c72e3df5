import { useQuery } from "@tanstack/react-query";
import { useCallback } from "react";
import type { EngineConnection } from "../../engine/connection";
import { useInterface } from "../../core/store/appStore";
import { NO_CONNECTION } from "../../workbench/routes";
import type { MessageWithParts } from "../contracts";
import { commandsQuery } from "./queries";
import { COMPACT_COMMAND, commandDisplayOf } from "./slash";

const BUILT_IN = [COMPACT_COMMAND];

/** For the message list: "/name args" for a user message that came from a command, else null. */
export function useCommandDisplay(connection: EngineConnection | null): (message: MessageWithParts) => string | null {
  const records = useInterface((s) => s.slashCommandByMessageId);
  const commands = useQuery({ ...commandsQuery(connection ?? NO_CONNECTION), enabled: connection !== null });
  const list = commands.data;
  return useCallback((message) => commandDisplayOf(message, records, list ?? BUILT_IN)?.display ?? null, [records, list]);
}
