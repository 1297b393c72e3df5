import { Link, Outlet } from "@tanstack/react-router";
import { SETTINGS_DESCRIPTIONS, SETTINGS_LABELS, SETTINGS_SECTIONS } from "./sections";

const MAIN = SETTINGS_SECTIONS.filter((s) => s !== "recovery");

function NavLink({ section }: { section: (typeof SETTINGS_SECTIONS)[number] }) {
  return (
    <Link
      to="/settings/$section"
      params={{ section }}
      className="nav-item flex-col items-start gap-0 [&.active]:bg-[var(--hover)]"
      title={SETTINGS_DESCRIPTIONS[section]}
    >
      <span>{SETTINGS_LABELS[section]}</span>
    </Link>
  );
}

export function SettingsLayout() {
  return (
    <div className="flex min-h-full flex-col">
      <div className="flex flex-1">
        <nav className="flex w-44 shrink-0 flex-col gap-0.5 border-r border-[var(--border)] p-2" aria-label="设置分区">
          {MAIN.map((section) => (
            <NavLink key={section} section={section} />
          ))}
          <div className="my-2 h-px bg-[var(--border)]" role="separator" />
          <NavLink section="recovery" />
        </nav>
        <div className="min-w-0 flex-1">
          <Outlet />
        </div>
      </div>
    </div>
  );
}
