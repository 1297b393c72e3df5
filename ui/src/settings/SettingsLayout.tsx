import { Link, Outlet } from "@tanstack/react-router";
import { SETTINGS_LABELS, SETTINGS_SECTIONS } from "./sections";
import { SessionHeader } from "../session/SessionHeader";

export function SettingsLayout() {
  return (
    <div className="flex min-h-full flex-col">
      <SessionHeader title="设置" />
      <div className="flex flex-1">
        <nav className="w-44 shrink-0 border-r border-[var(--border)] p-2" aria-label="设置分区">
          {SETTINGS_SECTIONS.map((section) => (
            <Link key={section} to="/settings/$section" params={{ section }} className="nav-item [&.active]:bg-[var(--hover)]">
              {SETTINGS_LABELS[section]}
            </Link>
          ))}
        </nav>
        <div className="min-w-0 flex-1 p-6">
          <Outlet />
        </div>
      </div>
    </div>
  );
}
