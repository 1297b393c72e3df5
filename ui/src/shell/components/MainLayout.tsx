import { Outlet } from "@tanstack/react-router";
import { useEffect, type MouseEvent } from "react";
import { isDesktop } from "../../bridge/install";
import { startWindowDrag } from "../../native/shell";
import { focusPrompt } from "../../core/composerFocus";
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
      {/* The first stop of the Tab key: straight to the prompt, past the sidebar and the transcript. */}
      <a
        href="#composer"
        className="sr-only rounded-md bg-[var(--panel)] px-3 py-2 text-sm shadow focus:not-sr-only focus:fixed focus:top-2 focus:left-2 focus:z-50"
        onClick={(e) => {
          e.preventDefault();
          focusPrompt();
        }}
      >
        跳到输入框
      </a>
      <Sidebar />
      <main className="min-w-0 flex-1 overflow-y-auto">
        <Outlet />
      </main>
      <CommandPalette />
      <DialogHost />
    </div>
  );
}
