import { SETTINGS_LABELS, type SettingsSection } from "./sections";
import { GeneralSection } from "./GeneralSection";

export function SettingsSectionScreen({ section }: { section: SettingsSection }) {
  if (section === "general") return <GeneralSection />;
  return (
    <section data-section={section}>
      <h2 className="mb-2 text-lg font-semibold">{SETTINGS_LABELS[section]}</h2>
      <p className="text-sm text-[var(--muted)]">此分区的内容即将推出。</p>
    </section>
  );
}
