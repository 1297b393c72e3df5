import { createContext, useContext } from "react";
import { useStore } from "zustand";
import type { WorkbenchController, WorkbenchState } from "./controller";

export const WorkbenchContext = createContext<WorkbenchController | null>(null);

export function useWorkbench(): WorkbenchController {
  const value = useContext(WorkbenchContext);
  if (!value) throw new Error("Workbench is not mounted");
  return value;
}

/** Components read slices of the workbench state, never all of it. */
export function useWorkbenchState<T>(selector: (s: WorkbenchState) => T): T {
  return useStore(useWorkbench().state, selector);
}
