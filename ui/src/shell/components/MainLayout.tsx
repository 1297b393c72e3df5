import { Outlet } from "@tanstack/react-router";
import { useEffect, type MouseEvent } from "react";
import { isDesktop } from "../../bridge/install";
import { startWindowDrag } from "../../native/shell";
import { controlsBlockHeight, shouldStartDrag, type WindowChrome } from "../chrome";
import { CommandPalette } from "./CommandPalette";
import { DialogHost } from "./DialogHost";
import { togglePalette } from "./paletteState";
import { Sidebar } from "./Sidebar";
import { toggleSidebar } from "./sidebarState";

function onLayoutMouseDown(e: MouseEvent) {
  if (!isDesktop()) return;
  const chrome = (document.documentElement.dataset.windowChrome ?? null) as WindowChrome;
  const press = { button: e.button, target: e.target as Element | null, clientY: e.clientY };
  if (!shouldStartDrag(press, chrome, controlsBlockHeight())) return;
  void startWindowDrag().catch(() => {});
}

export function MainLayout() {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.metaKey || e.ctrlKey) || e.altKey || e.shiftKey) return;
      const key = e.key.toLowerCase();
      if (key === "b") {
        e.preventDefault();
        toggleSidebar();
      } else if (key === "k") {
        e.preventDefault();
        togglePalette();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  return (
    <div className="flex h-screen w-screen overflow-hidden" onMouseDown={onLayoutMouseDown}>
      <Sidebar />
      <main className="min-w-0 flex-1 overflow-y-auto">
        <Outlet />
      </main>
      <CommandPalette />
      <DialogHost />
    </div>
  );
}
