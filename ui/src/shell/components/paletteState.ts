import { createStore } from "zustand/vanilla";

export type PaletteMode = "actions" | "sessions";

export const paletteStore = createStore<{ open: boolean; mode: PaletteMode }>()(() => ({
  open: false,
  mode: "actions",
}));

export function togglePalette() {
  const { open } = paletteStore.getState();
  paletteStore.setState({ open: !open, mode: "actions" });
}

export function closePalette() {
  paletteStore.setState({ open: false });
}
