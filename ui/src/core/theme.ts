import type { ThemeMode } from "./prefs";

const DARK_QUERY = "(prefers-color-scheme: dark)";

export function effectiveTheme(mode: ThemeMode, win: Window = window): "light" | "dark" {
  if (mode !== "system") return mode;
  return win.matchMedia?.(DARK_QUERY).matches ? "dark" : "light";
}

export function applyTheme(mode: ThemeMode, doc: Document = document) {
  const theme = effectiveTheme(mode, doc.defaultView ?? window);
  const root = doc.documentElement;
  root.dataset.theme = theme;
  root.classList.toggle("dark", theme === "dark");
  root.style.colorScheme = theme;
}

/** While "system" is chosen, follows the platform's colour scheme as it changes. */
export function followSystemTheme(getMode: () => ThemeMode, win: Window = window): () => void {
  const query = win.matchMedia?.(DARK_QUERY);
  if (!query) return () => {};
  const onChange = () => {
    if (getMode() === "system") applyTheme("system", win.document);
  };
  query.addEventListener("change", onChange);
  return () => query.removeEventListener("change", onChange);
}

export function applyDensity(density: string, doc: Document = document) {
  doc.documentElement.dataset.density = density;
}
