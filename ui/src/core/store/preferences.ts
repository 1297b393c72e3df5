// Preferences kept in local storage: read once at start, written by each setter.
import {
  KEYS,
  readDensity,
  readEngineRuntime,
  readEngineSource,
  readFontZoom,
  readHideTitlebar,
  readShowThinking,
  readStartupPreference,
  readThemeMode,
  writeStartupPreference,
  type Density,
  type EngineRuntime,
  type EngineSource,
  type StartupPreference,
  type ThemeMode,
} from "../prefs";
import { clampZoom } from "../zoom";
import type { SliceTools, StoreEnv } from "./slice";

export interface PreferencesState {
  density: Density;
  fontZoom: number;
  hideTitlebar: boolean;
  startupPreference: StartupPreference | null;
  engineSource: EngineSource;
  engineCustomBinPath: string;
  engineRuntime: EngineRuntime;
  opencodeEnableExa: boolean;
  showThinking: boolean;
  themeMode: ThemeMode;
}

export interface PreferencesActions {
  setThemeMode: (mode: ThemeMode) => void;
  setDensity: (density: Density) => void;
  setFontZoom: (zoom: number) => void;
  setHideTitlebar: (hide: boolean) => void;
  setShowThinking: (show: boolean) => void;
  setStartupPreference: (pref: StartupPreference | null) => void;
  setEngineSource: (source: EngineSource) => void;
  setEngineCustomBinPath: (path: string) => void;
  setEngineRuntime: (runtime: EngineRuntime) => void;
  setOpencodeEnableExa: (enabled: boolean) => void;
}

export type PreferencesSlice = PreferencesState & PreferencesActions;

export function createPreferencesSlice({ set }: SliceTools<PreferencesSlice>, env: StoreEnv): PreferencesSlice {
  const kv = env.storage;
  return {
    density: readDensity(kv),
    fontZoom: readFontZoom(kv),
    hideTitlebar: readHideTitlebar(kv, env.desktop, env.macos),
    startupPreference: readStartupPreference(kv),
    engineSource: readEngineSource(kv, env.desktop),
    engineCustomBinPath: kv.get(KEYS.engineCustomBinPath) ?? "",
    engineRuntime: readEngineRuntime(kv),
    opencodeEnableExa: kv.get(KEYS.opencodeEnableExa) === "1",
    showThinking: readShowThinking(kv),
    themeMode: readThemeMode(kv),

    setThemeMode(mode) {
      kv.set(KEYS.theme, mode);
      set({ themeMode: mode });
      env.applyTheme?.(mode);
    },
    setDensity(density) {
      kv.set(KEYS.density, density);
      set({ density });
    },
    setFontZoom(zoom) {
      const value = clampZoom(zoom);
      kv.set(KEYS.fontZoom, String(value));
      set({ fontZoom: value });
    },
    setHideTitlebar(hide) {
      const value = hide && env.desktop && !env.macos;
      kv.set(KEYS.hideTitlebar, JSON.stringify(value));
      set({ hideTitlebar: value });
    },
    setShowThinking(show) {
      kv.set(KEYS.showThinking, JSON.stringify(show));
      set({ showThinking: show });
    },
    setStartupPreference(pref) {
      writeStartupPreference(kv, pref);
      set({ startupPreference: pref });
    },
    setEngineSource(source) {
      kv.set(KEYS.engineSource, source);
      set({ engineSource: source });
    },
    setEngineCustomBinPath(path) {
      const value = path.trim();
      if (value) kv.set(KEYS.engineCustomBinPath, value);
      else kv.remove(KEYS.engineCustomBinPath);
      set({ engineCustomBinPath: value });
    },
    setEngineRuntime(runtime) {
      kv.set(KEYS.engineRuntime, runtime);
      set({ engineRuntime: runtime });
    },
    setOpencodeEnableExa(enabled) {
      kv.set(KEYS.opencodeEnableExa, enabled ? "1" : "0");
      set({ opencodeEnableExa: enabled });
    },
  };
}
