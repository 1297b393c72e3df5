import type { FilePart, Part } from "@opencode-ai/sdk/v2/client";
import type { Agent, ComposerCommand, MessageWithParts } from "../contracts";

export const PICKER_LIMIT = 15;
const RECENT_LIMIT = 5;

export type ItemGroup = "Commands" | "Skills" | "MCP" | "Agents" | "Files";
export const GROUP_ORDER: ItemGroup[] = ["Commands", "Skills", "MCP", "Agents", "Files"];

export type CommandKind = "command" | "skill" | "mcp";

export interface PickerItem {
  id: string;
  group: ItemGroup;
  label: string;
  detail: string;
  /** What the chip carries, or the text inserted. */
  value: string;
  kind: CommandKind | "agent" | "file";
}

const KIND_LABEL: Record<CommandKind, string> = { command: "Command", skill: "Skill", mcp: "MCP" };
const KIND_GROUP: Record<CommandKind, ItemGroup> = { command: "Commands", skill: "Skills", mcp: "MCP" };

export function commandKind(source: string | undefined): CommandKind {
  return source === "skill" ? "skill" : source === "mcp" ? "mcp" : "command";
}

export function slashItems(commands: ComposerCommand[], query: string): PickerItem[] {
  const q = query.toLowerCase();
  const out: PickerItem[] = [];
  for (const c of commands) {
    if (out.length >= PICKER_LIMIT) break;
    const description = c.description?.trim() ?? "";
    if (q && !c.name.toLowerCase().includes(q) && !description.toLowerCase().includes(q)) continue;
    const kind = commandKind(c.source);
    out.push({
      id: `${kind}:${c.name}`,
      group: KIND_GROUP[kind],
      label: `/${c.name}`,
      detail: description || KIND_LABEL[kind],
      value: `/${c.name}`,
      kind,
    });
  }
  return out;
}

/** A file reference as a plain path: no query, fragment or trailing ":line:column". */
export function cleanFilePath(raw: string): string {
  let path = raw.trim();
  if (path.startsWith("file://")) {
    try {
      path = decodeURIComponent(new URL(path).pathname);
    } catch {
      path = path.slice("file://".length);
    }
  }
  path = path.replace(/[?#].*$/, "");
  path = path.replace(/(:\d+){1,2}$/, "");
  return path;
}

function filePath(part: FilePart): string {
  if (part.source && "path" in part.source && part.source.path) return part.source.path;
  if (part.url?.startsWith("file://")) return part.url;
  return part.filename || part.url || "";
}

function partPaths(part: Part): string[] {
  if (part.type === "file") return [filePath(part)];
  if (part.type === "patch") return part.files;
  if (part.type === "tool" && part.state.status === "completed") return (part.state.attachments ?? []).map(filePath);
  return [];
}

/** Up to five distinct paths, newest first, referenced by the shown messages. */
export function recentFiles(messages: MessageWithParts[]): string[] {
  const out: string[] = [];
  const seen = new Set<string>();
  for (let i = messages.length - 1; i >= 0 && out.length < RECENT_LIMIT; i--) {
    const parts = messages[i].parts;
    for (let j = parts.length - 1; j >= 0 && out.length < RECENT_LIMIT; j--) {
      const paths = partPaths(parts[j]);
      for (let k = paths.length - 1; k >= 0 && out.length < RECENT_LIMIT; k--) {
        const path = cleanFilePath(paths[k] ?? "");
        if (!path || path.startsWith("data:") || seen.has(path)) continue;
        seen.add(path);
        out.push(path);
      }
    }
  }
  return out;
}

export interface MentionSources {
  agents: Pick<Agent, "name" | "description">[];
  recent: string[];
  workspaceFiles: string[];
  query: string;
}

export function mentionItems({ agents, recent, workspaceFiles, query }: MentionSources): PickerItem[] {
  const q = query.toLowerCase();
  const candidates: PickerItem[] = [
    ...agents.map((a): PickerItem => ({
      id: `agent:${a.name}`,
      group: "Agents",
      label: `@${a.name}`,
      detail: a.description?.trim() || "智能体",
      value: a.name,
      kind: "agent",
    })),
    ...recent.map((p): PickerItem => ({ id: `file:${p}`, group: "Files", label: `@${p}`, detail: "最近文件", value: p, kind: "file" })),
    // Files are what "@" is for: offered at once, before anything is typed, not only for a query.
    ...workspaceFiles.map((p): PickerItem => ({
      id: `file:${p}`,
      group: "Files",
      label: `@${p}`,
      detail: "工作区文件",
      value: p,
      kind: "file",
    })),
  ];
  const out: PickerItem[] = [];
  const seen = new Set<string>();
  for (const item of candidates) {
    if (out.length >= PICKER_LIMIT) break;
    if (q && !item.label.toLowerCase().includes(q) && !item.detail.toLowerCase().includes(q)) continue;
    const key = item.label.toLowerCase();
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(item);
  }
  return out;
}

/** Items in group order (stable within a group); the highlighted index runs over this order. */
export function groupItems(items: PickerItem[]): { group: ItemGroup; items: PickerItem[] }[] {
  return GROUP_ORDER.map((group) => ({ group, items: items.filter((i) => i.group === group) })).filter((g) => g.items.length > 0);
}

export function orderedItems(items: PickerItem[]): PickerItem[] {
  return groupItems(items).flatMap((g) => g.items);
}
