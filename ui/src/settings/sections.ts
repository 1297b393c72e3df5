// Navigation order; recovery stands apart from the rest.
export const SETTINGS_SECTIONS = ["general", "automations", "skills", "extensions", "messaging", "advanced", "recovery"] as const;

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
  general: "基础",
  extensions: "扩展",
  automations: "自动化",
  messaging: "消息",
  skills: "技能",
  advanced: "高级",
  recovery: "恢复",
};

export const SETTINGS_DESCRIPTIONS: Record<SettingsSection, string> = {
  general: "访问权限、模型与上下文压缩。",
  extensions: "管理 MCP 和插件，让工作区连接更多能力。",
  automations: "管理定时任务和自动化模板。",
  messaging: "管理消息通道、身份和投递测试。",
  skills: "浏览、安装和管理可复用技能。",
  advanced: "运行时、重载、诊断和工作区配置。",
  recovery: "修复缓存、重置状态并恢复配置。",
};

/** Every section but recovery acts on the selected workspace's runtime. */
export function needsWorkspace(section: SettingsSection): boolean {
  return section !== "recovery";
}

export const NEEDS_WORKSPACE_TITLE = "需要 Workspace";
export const NEEDS_WORKSPACE_TEXT = "请先选择或连接 workspace。此分区设置绑定到当前活动运行时，而不是本地占位状态。";
/** General says more precisely what it would manage. */
export const GENERAL_NEEDS_WORKSPACE_TEXT = "选择工作区后可管理访问权限和模型配置。";
