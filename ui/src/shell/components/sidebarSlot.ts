import { createContext, type ReactNode } from "react";

/** The workbench fills the sidebar's workspace list in; the shell does not know its parts. */
export const SidebarWorkspacesSlot = createContext<ReactNode>(null);
