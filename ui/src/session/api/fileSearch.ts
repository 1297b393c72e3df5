// The engine's file search needs ripgrep, which it downloads on first use: offline it finds nothing. The
// workspace's own folder listing needs no helper, so the "@" picker falls back to walking it.

export interface ListedNode {
  path: string;
  type: "file" | "directory";
  ignored?: boolean;
}

export interface WalkLimits {
  /** Folders listed at most (one request each). */
  folders: number;
  /** Paths kept at most. */
  entries: number;
}

const SKIPPED = new Set([".git", "node_modules"]);

/** Files and folders (with a trailing "/") of the workspace, breadth first, leaving out ignored ones. */
export async function walkWorkspace(list: (path: string) => Promise<ListedNode[]>, limits: WalkLimits): Promise<string[]> {
  const out: string[] = [];
  const queue = ["."];
  let listed = 0;
  while (queue.length > 0 && listed < limits.folders && out.length < limits.entries) {
    const folder = queue.shift()!;
    listed++;
    let nodes: ListedNode[];
    try {
      nodes = await list(folder);
    } catch {
      continue;
    }
    const sorted = [...nodes].sort((a, b) => a.path.localeCompare(b.path));
    for (const node of sorted) {
      if (node.ignored || out.length >= limits.entries) continue;
      const path = node.path.replace(/\\/g, "/").replace(/^\.\//, "");
      const name = path.split("/").at(-1) ?? path;
      if (!path || SKIPPED.has(name)) continue;
      if (node.type === "directory") {
        out.push(`${path}/`);
        queue.push(path);
      } else out.push(path);
    }
  }
  return out;
}

/** Paths containing the query (case-insensitive), shorter paths first, at most `limit`. */
export function matchPaths(paths: string[], query: string, limit: number): string[] {
  const q = query.trim().toLowerCase();
  const hits = q ? paths.filter((p) => p.toLowerCase().includes(q)) : paths;
  return [...hits].sort((a, b) => a.split("/").length - b.split("/").length || a.localeCompare(b)).slice(0, limit);
}
