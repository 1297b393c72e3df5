import { useQuery } from "@tanstack/react-query";
import { isDesktop } from "../bridge/install";
import { resolveEngineConnection, type EngineConnection } from "../engine/connection";
import { useInterface } from "./appStore";
import { engineQuery, workspacesQuery } from "./queries";

export function useWorkspaces() {
  return useQuery(workspacesQuery());
}

export function useEngineConnection(): EngineConnection | null {
  const workspaces = useQuery(workspacesQuery());
  const engine = useQuery({ ...engineQuery(), enabled: isDesktop() });
  const selected = useInterface((s) => s.selectedWorkspaceId);
  return resolveEngineConnection(workspaces.data, engine.data, selected);
}

export function workspaceLabel(w: { displayName?: string | null; name: string }): string {
  return w.displayName?.trim() || w.name;
}
