export type WindowChrome = "macos-custom" | "frameless" | null;

export function windowChrome(desktop: boolean, macos: boolean, hideTitlebar: boolean): WindowChrome {
  if (!desktop) return null;
  if (macos) return "macos-custom";
  return hideTitlebar ? "frameless" : null;
}

const INTERACTIVE =
  "button, a, input, textarea, select, option, label, summary, [role='button'], [role='link'], [role='menuitem'], [contenteditable=''], [contenteditable='true'], [data-slot='button'], [data-no-drag], [data-tauri-drag-region='false']";

export function isInteractive(target: Element | null): boolean {
  if (!target) return false;
  if ((target as HTMLElement).isContentEditable) return true;
  return target.closest(INTERACTIVE) !== null;
}

/** Pixel height of `--window-controls-block` (px or rem); 0 when unset. */
export function controlsBlockHeight(doc: Document = document): number {
  const root = doc.documentElement;
  const raw = (doc.defaultView?.getComputedStyle(root).getPropertyValue("--window-controls-block") ?? "").trim();
  const value = parseFloat(raw);
  if (!Number.isFinite(value)) return 0;
  if (raw.endsWith("rem")) {
    const base = parseFloat(doc.defaultView?.getComputedStyle(root).fontSize ?? "");
    return value * (Number.isFinite(base) && base > 0 ? base : 16);
  }
  return value;
}

export interface DragPress {
  button: number;
  target: Element | null;
  clientY: number;
}

/** Whether a press in the main layout should start moving the window. */
export function shouldStartDrag(press: DragPress, chrome: WindowChrome, controlsHeight: number): boolean {
  if (!chrome || press.button !== 0) return false;
  if (isInteractive(press.target)) return false;
  if (chrome === "macos-custom" && controlsHeight > 0 && press.clientY > controlsHeight) return false;
  return true;
}
