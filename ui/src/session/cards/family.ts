/** The open session, its children and its parent chain: whose permissions and questions the screen answers. */
export function sessionFamily(sessionId: string, sessions: { id: string; parentID?: string }[]): Set<string> {
  const family = new Set<string>([sessionId]);
  const byId = new Map(sessions.map((s) => [s.id, s]));
  let parent = byId.get(sessionId)?.parentID;
  while (parent && !family.has(parent)) {
    family.add(parent);
    parent = byId.get(parent)?.parentID;
  }
  for (const s of sessions) if (s.parentID === sessionId) family.add(s.id);
  return family;
}

export function firstForFamily<T extends { sessionID: string }>(pending: T[] | undefined, family: Set<string>): T | null {
  return pending?.find((p) => family.has(p.sessionID)) ?? null;
}
