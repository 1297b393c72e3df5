export const SETTINGS_SECTIONS = ["general", "extensions", "automations", "messaging", "skills", "advanced", "recovery"] as const;

export type SettingsSection = (typeof SETTINGS_SECTIONS)[number];

const OLD_NAMES: Record<string, SettingsSection> = {
  appearance: "general",
  identities: "messaging",
  config: "advanced",
  mcp: "extensions",
  plugins: "extensions",
  agents: "general",
  commands: "general",
  model: "general",
};

/** Maps a section name from the path (including names older versions used) to a section. */
export function normalizeSettingsSection(raw: string | null | undefined): SettingsSection {
  const name = (raw ?? "").trim().toLowerCase();
  if ((SETTINGS_SECTIONS as readonly string[]).includes(name)) return name as SettingsSection;
  return OLD_NAMES[name] ?? "general";
}

export const SETTINGS_LABELS: Record<SettingsSection, string> = {
  general: "通用",
  extensions: "技能和应用",
  automations: "自动化",
  messaging: "消息",
  skills: "技能",
  advanced: "高级",
  recovery: "恢复",
};
