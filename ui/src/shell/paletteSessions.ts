export interface PaletteSession {
  id: string;
  title: string;
  slug?: string;
  updated: number;
}

export interface PaletteGroup {
  workspaceId: string;
  workspaceName: string;
  sessions: PaletteSession[];
}

export interface PaletteItem extends PaletteSession {
  workspaceId: string;
  workspaceName: string;
}

/**
 * Every cached session of every workspace: the selected workspace first, each group newest
 * first, filtered by a lower-cased substring of title, workspace name and slug.
 */
export function paletteSessionItems(groups: PaletteGroup[], selectedWorkspaceId: string | null, query: string) {
  const q = query.trim().toLowerCase();
  const ordered = [...groups].sort((a, b) => Number(b.workspaceId === selectedWorkspaceId) - Number(a.workspaceId === selectedWorkspaceId));
  const out: PaletteItem[] = [];
  for (const group of ordered) {
    const sessions = [...group.sessions].sort((a, b) => b.updated - a.updated);
    for (const s of sessions) {
      const hay = `${s.title} ${group.workspaceName} ${s.slug ?? ""}`.toLowerCase();
      if (q && !hay.includes(q)) continue;
      out.push({ ...s, workspaceId: group.workspaceId, workspaceName: group.workspaceName });
    }
  }
  return out;
}
