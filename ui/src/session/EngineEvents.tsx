import { useRouter } from "@tanstack/react-router";
import { useEffect } from "react";
import { useEngineConnection } from "../shell/useEngineConnection";
import { detectReloadMark } from "../workbench/reload";
import { useEngineEvents } from "./events/useEngineEvents";
import { preloadTranscript } from "./SessionScreen";

/** The active workspace's event stream, for as long as the workbench is mounted (render it inside). */
export function EngineEvents() {
  const router = useRouter();
  useEffect(() => {
    const timer = setTimeout(preloadTranscript, 0);
    return () => clearTimeout(timer);
  }, []);
  useEngineEvents(useEngineConnection(), {
    leaveSession: () => void router.navigate({ to: "/session" }),
    reloadMarkOf: detectReloadMark,
  });
  return null;
}
