import { useQueryClient } from "@tanstack/react-query";
import { useNavigate } from "@tanstack/react-router";
import { useEffect, useMemo, useRef } from "react";
import { interfaceStore } from "../../core/store/appStore";
import { localKeyValue } from "../../core/storage";
import { toast } from "../../core/toasts";
import { useEngineConnection } from "../../core/useEngineConnection";
import { useWorkbench, useWorkbenchState } from "../../workbench/context";
import type { ChatActions } from "../contracts";
import { openSessionStore } from "../openSession";
import { createChatActions } from "./chat";

/** The chat's operations on the engine of the active workspace. */
export function useChatActions(): ChatActions {
  const queryClient = useQueryClient();
  const navigate = useNavigate();
  const workbench = useWorkbench();
  const interruptionBusy = useWorkbenchState((s) => s.interruptionBusy);
  const connection = useEngineConnection();
  // Operations read the connection when they run, so a stale closure never sends to a former workspace.
  const connectionRef = useRef(connection);
  useEffect(() => {
    connectionRef.current = connection;
  }, [connection]);

  const actions = useMemo(
    () =>
      createChatActions({
        queryClient,
        store: interfaceStore(),
        storage: localKeyValue,
        connection: () => connectionRef.current,
        openSession: (sessionId) => {
          if (sessionId) void navigate({ to: "/session/$sessionId", params: { sessionId } });
          else void navigate({ to: "/session" });
        },
        openSessionId: () => openSessionStore.getState().sessionId,
        setInterruptionBusy: (busy) => workbench.state.setState({ interruptionBusy: busy }),
        toast: { error: (t) => toast.error(t), warning: (t) => toast.warning(t), success: (t) => toast.success(t) },
      }),
    [queryClient, navigate, workbench],
  );
  return useMemo(() => ({ ...actions, interruptionBusy }), [actions, interruptionBusy]);
}
