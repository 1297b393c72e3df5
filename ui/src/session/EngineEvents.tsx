import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useRouter } from "@tanstack/react-router";
import { isDesktop } from "../bridge/install";
import { desktopKeys } from "../core/cacheKeys";
import { engineQuery } from "../core/queries";
import { useEffect } from "react";
import { useEngineConnection, useLocalEngineDown } from "../core/useEngineConnection";
import { detectReloadMark } from "../workbench/reload";
import { useEngineWarmup } from "./engineWarmup";
import { useEngineEvents } from "./events/useEngineEvents";
import { preloadTranscript } from "./SessionScreen";

/** The active workspace's event stream, for as long as the workbench is mounted (render it inside). */
export function EngineEvents() {
  const router = useRouter();
  useEffect(() => {
    const timer = setTimeout(preloadTranscript, 0);
    return () => clearTimeout(timer);
  }, []);
  const queryClient = useQueryClient();
  const connection = useEngineConnection();
  const engine = useQuery({ ...engineQuery(), enabled: isDesktop() });
  const local = connection !== null && connection.workspace.workspaceType !== "remote";
  // A local engine that is down is not subscribed to; its restart (another process) starts a new subscription.
  const down = useLocalEngineDown(connection);
  useEngineWarmup(down ? null : connection);
  useEngineEvents(down ? null : connection, {
    leaveSession: () => void router.navigate({ to: "/session" }),
    reloadMarkOf: detectReloadMark,
    engineGeneration: local ? (engine.data?.pid ?? null) : null,
    onDrop: () => {
      if (local) void queryClient.invalidateQueries({ queryKey: desktopKeys.engine });
    },
  });
  return null;
}
