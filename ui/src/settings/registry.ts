import { lazy, type ComponentType } from "react";
import type { SectionPrefetch, SectionProps } from "./context";
import type { SettingsSection } from "./sections";

// Each section's code loads on first use, so opening the app does not pay for all of settings.
export const SECTION_COMPONENTS: Record<SettingsSection, ComponentType<SectionProps>> = {
  general: lazy(() => import("./general/GeneralSection")),
  extensions: lazy(() => import("./extensions/ExtensionsSection")),
  automations: lazy(() => import("./automations/AutomationsSection")),
  messaging: lazy(() => import("./messaging/MessagingSection")),
  skills: lazy(() => import("./skills/SkillsSection")),
  advanced: lazy(() => import("./advanced/AdvancedSection")),
  recovery: lazy(() => import("./recovery/RecoverySection")),
};

export const SECTION_PREFETCH: Record<SettingsSection, () => Promise<SectionPrefetch>> = {
  general: () => import("./general/prefetch").then((m) => m.prefetchGeneral),
  extensions: () => import("./extensions/prefetch").then((m) => m.prefetchExtensions),
  automations: () => import("./automations/prefetch").then((m) => m.prefetchAutomations),
  messaging: () => import("./messaging/prefetch").then((m) => m.prefetchMessaging),
  skills: () => import("./skills/prefetch").then((m) => m.prefetchSkills),
  advanced: () => import("./advanced/prefetch").then((m) => m.prefetchAdvanced),
  recovery: () => import("./recovery/prefetch").then((m) => m.prefetchRecovery),
};
