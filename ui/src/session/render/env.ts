// What rendered messages need from the outside: opening links and local paths, copying, the workspace.
import { createContext, useContext } from "react";

export interface RenderEnv {
  workspaceRoot: string | null;
  openLink: (url: string) => void;
  openLocalPath: (path: string) => void;
  openSession?: (sessionId: string) => void;
}

export const noopEnv: RenderEnv = {
  workspaceRoot: null,
  openLink: () => {},
  openLocalPath: () => {},
};

export const RenderEnvContext = createContext<RenderEnv>(noopEnv);

export function useRenderEnv(): RenderEnv {
  return useContext(RenderEnvContext);
}
