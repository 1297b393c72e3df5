import type { EngineConnection } from "../engine/connection";

/** The session id of a "/session/$sessionId" path, or null. */
export function openSessionId(pathname: string): string | null {
  const match = /^\/session\/([^/]+)\/?$/.exec(pathname);
  if (!match || match[1] === "demo") return null;
  return decodeURIComponent(match[1]);
}

/** Stands in for a missing connection in a disabled query, whose key must still be built. */
export const NO_CONNECTION: EngineConnection = {
  workspace: { id: "", name: "", path: "", preset: "" },
  baseUrl: "",
  directory: null,
  auth: null,
};
