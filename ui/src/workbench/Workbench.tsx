import type { ReactNode } from "react";

/** Owner of workspaces and their runtimes; activation and engine start-up plug in here. */
export function Workbench({ children }: { children: ReactNode }) {
  return <>{children}</>;
}
