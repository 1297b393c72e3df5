// Skill rules apart from any component: scopes, the built-in skill-creator, and installing from the market.
import type { SkillFile } from "../../server/types";

export type SkillScope = "project" | "global";

export interface SkillItem {
  name: string;
  description: string | null;
  path: string;
  scope: SkillScope;
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const rec = (v: unknown): Record<string, unknown> => (typeof v === "object" && v !== null ? (v as Record<string, unknown>) : {});

/** The server's skill list split by scope, each sorted by name; entries without a name are dropped. */
export function splitSkills(items: unknown[]): Record<SkillScope, SkillItem[]> {
  const out: Record<SkillScope, SkillItem[]> = { project: [], global: [] };
  for (const raw of items) {
    const r = rec(raw);
    const name = str(r.name).trim();
    if (!name) continue;
    const scope: SkillScope = r.scope === "global" ? "global" : "project";
    out[scope].push({ name, description: str(r.description) || null, path: str(r.path), scope });
  }
  for (const list of Object.values(out)) list.sort((a, b) => a.name.localeCompare(b.name));
  return out;
}

export const otherScope = (scope: SkillScope): SkillScope => (scope === "project" ? "global" : "project");
export const scopeLabel = (scope: SkillScope): string => (scope === "global" ? "全局" : "工作区");

export const SKILL_CREATOR_NAME = "skill-creator";
export const SKILL_CREATOR_DESCRIPTION =
  "Guide for creating effective skills. Use when users want to create or update a skill that extends OpenCode with specialized knowledge, workflows, or tool integrations.";

export const SKILL_CREATOR_TEXT = `---
name: ${SKILL_CREATOR_NAME}
description: ${SKILL_CREATOR_DESCRIPTION}
---

# Creating a skill

A skill is a folder with a SKILL.md file. The engine reads the front matter to decide when the skill applies and loads
the body only then, so keep both sharp.

1. Pick a short, lowercase, hyphenated name that says what the skill does (for example \`release-notes\`).
2. Write a one-sentence description that names the task and when to use it; this is what the engine matches on.
3. In the body, give the steps in order, the commands or files involved, and what a finished result looks like.
4. Put long references, scripts or templates in files beside SKILL.md and mention them by relative path.
5. Save it under \`.opencode/skills/<name>/SKILL.md\` for this workspace, or in the global skills folder to share it.
6. Try it: ask for the task in a new session and check the skill is picked up; tighten the description if not.
`;

/** A new skill's starting text; the name is filled in from the name field when saved. */
export const NEW_SKILL_TEXT = "---\nname: \ndescription: \n---\n\n";

/** Fills an empty or missing front-matter `name` with the skill's name; any other text is kept as written. */
export function withFrontMatterName(text: string, name: string): string {
  const match = /^---\r?\n([\s\S]*?)\r?\n---/.exec(text);
  if (!match) return `---\nname: ${name}\n---\n\n${text}`;
  const head = match[1];
  if (/^name:[ \t]*\S/m.test(head)) return text;
  const filled = /^name:[ \t]*$/m.test(head) ? head.replace(/^name:[ \t]*$/m, `name: ${name}`) : `name: ${name}\n${head}`;
  return text.slice(0, match.index) + match[0].replace(head, filled) + text.slice(match.index + match[0].length);
}

export const MARKET_SIGN_IN = "登录后可浏览 Skill 市场";
export const BROWSE_ONLY = "当前 workspace 缺少可写作用域，Skill 市场当前仅支持浏览。";

export interface MarketItem {
  id: string;
  slug: string;
  name: string;
  description: string;
  installs: number | null;
}

export function marketItems(items: unknown[]): MarketItem[] {
  return items
    .map((raw) => {
      const r = rec(raw);
      const slug = str(r.slug).trim() || str(r.id).trim();
      const id = str(r.id).trim() || slug;
      const count = r.installs ?? r.installCount;
      return {
        id,
        slug,
        name: str(r.name).trim() || slug,
        description: str(r.description),
        installs: typeof count === "number" && Number.isFinite(count) ? count : null,
      };
    })
    .filter((m) => m.id || m.name);
}

export interface InstallDeps {
  files: (id: string) => Promise<{ slug?: string; files: SkillFile[] }>;
  save: (bundle: { name: string; files: SkillFile[]; replace: boolean }) => Promise<unknown>;
  record: (id: string) => Promise<void>;
  log?: (message: string, error: unknown) => void;
}

/** Downloads a market skill and saves it as a bundle; recording the install is best effort. Returns the saved name. */
export async function installMarketSkill(item: MarketItem, deps: InstallDeps): Promise<string> {
  const answer = await deps.files(item.id);
  const files = (answer.files ?? []).filter((f) => typeof f.path === "string" && typeof f.content === "string");
  const name = str(answer.slug).trim() || item.slug || item.name;
  if (files.length === 0) throw new Error(`Skill ${name} does not include installable files.`);
  await deps.save({ name, files, replace: true });
  try {
    await deps.record(item.id);
  } catch (error) {
    (deps.log ?? console.warn)(`Recording the install of ${name} failed`, error);
  }
  return name;
}

export function installedText(name: string, wasInstalled: boolean): string {
  return wasInstalled ? `已更新技能 ${name} 到工作区。` : `已安装技能 ${name}。`;
}
