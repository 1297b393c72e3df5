import type { StoreApi } from "zustand/vanilla";
import { useStore } from "zustand";
import { isDesktop } from "../../bridge/install";
import { isMacPlatform } from "../platform";
import { localKeyValue } from "../storage";
import { createInterfaceStore, type InterfaceStore } from "./store";
import { applyTheme } from "../theme";

let instance: StoreApi<InterfaceStore> | null = null;

/** The one application store; created on first use, after the bridge is installed. */
export function interfaceStore(): StoreApi<InterfaceStore> {
  if (!instance) {
    instance = createInterfaceStore({
      storage: localKeyValue,
      desktop: isDesktop(),
      macos: isMacPlatform(),
      applyTheme: (mode) => applyTheme(mode),
    });
  }
  return instance;
}

/** Components read slices, never the whole store. */
export function useInterface<T>(selector: (s: InterfaceStore) => T): T {
  return useStore(interfaceStore(), selector);
}
