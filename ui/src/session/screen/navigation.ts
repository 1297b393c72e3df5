import { useNavigate } from "@tanstack/react-router";
import { useCallback } from "react";

/** Opens a session's route. */
export function useOpenSession(): (sessionId: string) => void {
  const navigate = useNavigate();
  return useCallback((sessionId: string) => void navigate({ to: "/session/$sessionId", params: { sessionId } }), [navigate]);
}
