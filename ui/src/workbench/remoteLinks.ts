import { useQuery } from "@tanstack/react-query";
import { useEffect, useRef } from "react";
import { consumeDeepLinks } from "../native/deeplinks";
import { workspacesQuery } from "../core/queries";
import { interfaceStore, useInterface } from "../core/store/appStore";
import type { WorkbenchController } from "./controller";
import { openRemoteEditor } from "./dialogState";
import { CONNECT_REMOTE_MEMBERS, parseConnectRemoteLink } from "./remote";

/**
 * Handles one connect-remote link: with auto-connect the worker is connected at once, and the editor opens
 * prefilled only when that fails; without it the editor opens prefilled. Other links are left for other consumers.
 */
export function handleConnectRemoteLink(url: string, controller: Pick<WorkbenchController, "createRemoteWorkspace">): boolean {
  const link = parseConnectRemoteLink(url);
  if (!link) return false;
  if (!link.autoConnect) {
    openRemoteEditor(null, link.fields);
    return true;
  }
  controller.createRemoteWorkspace(link.fields).catch(() => openRemoteEditor(null, link.fields));
  return true;
}

/** Takes connect-remote links from the deep-link queue for as long as the workbench is mounted. */
export function useConnectRemoteLinks(controller: WorkbenchController) {
  useEffect(
    () =>
      consumeDeepLinks({
        handle: (url) => handleConnectRemoteLink(url, controller),
        ownQueryMembers: CONNECT_REMOTE_MEMBERS,
      }),
    [controller],
  );
}

/** A start with no workspace while the person last worked on a server: the editor asks for one, once. */
export function useServerStartEditor() {
  const workspaces = useQuery(workspacesQuery());
  const preference = useInterface((s) => s.startupPreference);
  const asked = useRef(false);
  useEffect(() => {
    if (asked.current || !workspaces.data) return;
    asked.current = true;
    if (workspaces.data.workspaces.length === 0 && interfaceStore().getState().startupPreference === "server") openRemoteEditor(null);
  }, [workspaces.data, preference]);
}
