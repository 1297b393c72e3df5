import { useEffect } from "react";
import { isDesktop, isServedPage } from "../../bridge/install";
import { setWindowDecorations } from "../../native/shell";
import { interfaceStore, useInterface } from "../../core/store/appStore";
import { isMacPlatform } from "../../core/platform";
import { windowChrome } from "../chrome";
import { applyDensity, applyTheme, followSystemTheme } from "../../core/theme";
import { nextZoom, zoomAction } from "../../core/zoom";
import { applyZoom } from "../zoomApply";

export function ThemeController() {
  const mode = useInterface((s) => s.themeMode);
  const density = useInterface((s) => s.density);
  useEffect(() => applyTheme(mode), [mode]);
  useEffect(() => applyDensity(density), [density]);
  useEffect(() => followSystemTheme(() => interfaceStore().getState().themeMode), []);
  return null;
}

/** Applies the zoom as the web view's zoom factor, or as the root font size when that is not possible. */
export function ZoomController() {
  const zoom = useInterface((s) => s.fontZoom);

  useEffect(() => {
    void applyZoom(zoom);
  }, [zoom]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const action = zoomAction(e);
      if (!action) return;
      e.preventDefault();
      e.stopPropagation();
      const store = interfaceStore().getState();
      store.setFontZoom(nextZoom(store.fontZoom, action));
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);
  return null;
}

export function TitlebarController() {
  const hide = useInterface((s) => s.hideTitlebar);
  useEffect(() => {
    const desktop = isDesktop();
    const macos = isMacPlatform();
    const chrome = windowChrome(desktop, macos, hide);
    const root = document.documentElement;
    if (chrome) root.dataset.windowChrome = chrome;
    else delete root.dataset.windowChrome;
    // A browser tab of `lanterna serve` has no window whose decorations could change.
    if (desktop && !macos && !isServedPage()) void setWindowDecorations(chrome !== "frameless").catch(() => {});
  }, [hide]);
  return null;
}
