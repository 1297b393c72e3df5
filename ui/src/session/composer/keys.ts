/** The parts of a keyboard event the composer's rules look at. */
export interface KeyInput {
  key: string;
  shiftKey?: boolean;
  ctrlKey?: boolean;
  metaKey?: boolean;
  altKey?: boolean;
  isComposing?: boolean;
  keyCode?: number;
}

export type KeyAction = "none" | "picker-down" | "picker-up" | "picker-apply" | "picker-close" | "send" | "remove-chip";

export interface KeyContext {
  pickerOpen: boolean;
  /** A composition is in progress or ended within the current animation frame. */
  composing: boolean;
  textEmpty: boolean;
  caretAtStart: boolean;
}

export function isImeKey(e: KeyInput, composing: boolean): boolean {
  return composing || e.isComposing === true || e.keyCode === 229;
}

export function composerKeyAction(e: KeyInput, ctx: KeyContext): KeyAction {
  if (isImeKey(e, ctx.composing)) return "none";
  const mod = (e.ctrlKey || e.metaKey) && !e.altKey;
  if (ctx.pickerOpen) {
    if (e.key === "ArrowDown" || (mod && e.key.toLowerCase() === "n")) return "picker-down";
    if (e.key === "ArrowUp" || (mod && e.key.toLowerCase() === "p")) return "picker-up";
    if (e.key === "Enter" && !e.shiftKey) return "picker-apply";
    if (e.key === "Escape") return "picker-close";
  } else if (e.key === "Enter" && !e.shiftKey) {
    return "send";
  }
  if (e.key === "Backspace" && ctx.textEmpty && ctx.caretAtStart) return "remove-chip";
  return "none";
}

export function wrapIndex(index: number, delta: number, count: number): number {
  if (count <= 0) return 0;
  return (((index + delta) % count) + count) % count;
}

/**
 * Tracks input-method composition: composing from compositionstart until one animation frame after
 * compositionend, because the Enter that ends a composition arrives after the end event in some engines.
 */
export function createCompositionTracker(raf: (cb: () => void) => unknown = (cb) => requestAnimationFrame(cb)) {
  let active = false;
  let endingFrame = false;
  return {
    start() {
      active = true;
    },
    end() {
      active = false;
      endingFrame = true;
      raf(() => {
        endingFrame = false;
      });
    },
    composing(): boolean {
      return active || endingFrame;
    },
  };
}
