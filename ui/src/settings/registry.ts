import { lazy, type ComponentType } from "react";
import type { SectionPrefetch, SectionProps } from "./context";
import type { SettingsSection } from "./sections";

const SECTION_MODULES: Record<SettingsSection, () => Promise<{ default: ComponentType<SectionProps> }>> = {
  general: () => import("./general/GeneralSection"),
  extensions: () => import("./extensions/ExtensionsSection"),
  automations: () => import("./automations/AutomationsSection"),
  messaging: () => import("./messaging/MessagingSection"),
  skills: () => import("./skills/SkillsSection"),
  advanced: () => import("./advanced/AdvancedSection"),
  recovery: () => import("./recovery/RecoverySection"),
};

// Each section's code loads on first use, so opening the app does not pay for all of settings.
export const SECTION_COMPONENTS: Record<SettingsSection, ComponentType<SectionProps>> = {
  general: lazy(SECTION_MODULES.general),
  extensions: lazy(SECTION_MODULES.extensions),
  automations: lazy(SECTION_MODULES.automations),
  messaging: lazy(SECTION_MODULES.messaging),
  skills: lazy(SECTION_MODULES.skills),
  advanced: lazy(SECTION_MODULES.advanced),
  recovery: lazy(SECTION_MODULES.recovery),
};

/** Fetches a section's code beside its data, so the rows do not wait for the code once the data is in. */
export function preloadSection(section: SettingsSection): Promise<unknown> {
  return SECTION_MODULES[section]().catch(() => null);
}

export const SECTION_PREFETCH: Record<SettingsSection, () => Promise<SectionPrefetch>> = {
  general: () => import("./general/prefetch").then((m) => m.prefetchGeneral),
  extensions: () => import("./extensions/prefetch").then((m) => m.prefetchExtensions),
  automations: () => import("./automations/prefetch").then((m) => m.prefetchAutomations),
  messaging: () => import("./messaging/prefetch").then((m) => m.prefetchMessaging),
  skills: () => import("./skills/prefetch").then((m) => m.prefetchSkills),
  advanced: () => import("./advanced/prefetch").then((m) => m.prefetchAdvanced),
  recovery: () => import("./recovery/prefetch").then((m) => m.prefetchRecovery),
};
