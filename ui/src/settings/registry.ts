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

// Sections whose code is in: they render at once. Through `lazy` even loaded code suspends the first render, and
// React holds a suspended screen back for up to a few hundred milliseconds before showing it.
const loaded: Partial<Record<SettingsSection, ComponentType<SectionProps>>> = {};

function load(section: SettingsSection) {
  return SECTION_MODULES[section]().then((module) => {
    loaded[section] = module.default;
    return module;
  });
}

// Each section's code loads on first use, so opening the app does not pay for all of settings.
const LAZY: Record<SettingsSection, ComponentType<SectionProps>> = {
  general: lazy(() => load("general")),
  extensions: lazy(() => load("extensions")),
  automations: lazy(() => load("automations")),
  messaging: lazy(() => load("messaging")),
  skills: lazy(() => load("skills")),
  advanced: lazy(() => load("advanced")),
  recovery: lazy(() => load("recovery")),
};

/** The section's component: the loaded code itself when it is in, else one that loads it. */
export function sectionComponent(section: SettingsSection): ComponentType<SectionProps> {
  return loaded[section] ?? LAZY[section];
}

/** Fetches a section's code beside its data, so the rows do not wait for the code once the data is in. */
export function preloadSection(section: SettingsSection): Promise<unknown> {
  return load(section).catch(() => null);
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
