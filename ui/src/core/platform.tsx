import { createContext, useContext, type ReactNode } from "react";
import { isDesktop, isServedPage } from "../bridge/install";
import { openUrl, relaunchApp } from "../native/shell";
import { showToast } from "./toasts";

export function isMacPlatform(nav: Navigator | undefined = globalThis.navigator): boolean {
  if (!nav) return false;
  const platform = (nav as Navigator & { userAgentData?: { platform?: string } }).userAgentData?.platform ?? nav.platform ?? "";
  return /mac/i.test(platform) || /Macintosh|Mac OS X/.test(nav.userAgent ?? "");
}

/** "Show in …" / "Open in …" worded for this system's file manager. */
export function fileManagerLabel(verb: "显示" | "打开", nav: Navigator | undefined = globalThis.navigator): string {
  if (isMacPlatform(nav)) return `在 Finder 中${verb}`;
  const platform =
    (nav as (Navigator & { userAgentData?: { platform?: string } }) | undefined)?.userAgentData?.platform ?? nav?.platform ?? "";
  if (/^win/i.test(platform)) return `在资源管理器中${verb}`;
  return `在文件管理器中${verb}`;
}

export interface Platform {
  platform: "desktop" | "web";
  openLink: (url: string) => void;
  restart: () => void;
  notify: (title: string, description?: string) => void;
}

/** Rewrites links before the system browser opens them (the account hand-off hooks in here). */
export type LinkHandoff = (url: string) => Promise<string> | string;
let handoff: LinkHandoff = (url) => url;
export function setLinkHandoff(fn: LinkHandoff) {
  handoff = fn;
}

export function createPlatform(win: Window = window): Platform {
  const desktop = isDesktop();
  return {
    platform: desktop ? "desktop" : "web",
    openLink(url) {
      const trimmed = url.trim();
      if (/^(mailto|tel):/i.test(trimmed) && !(isDesktop() && !isServedPage())) {
        win.location.assign(trimmed);
        return;
      }
      if (isServedPage()) {
        // The page is already in the person's browser: the host's opener would open a browser on the server's
        // machine, or nowhere at all without a display.
        Promise.resolve()
          .then(() => handoff(url))
          .then((target) => win.open(target, "_blank", "noopener,noreferrer"))
          .catch(() => {});
        return;
      }
      if (isDesktop()) {
        Promise.resolve()
          .then(() => handoff(url))
          .then((target) => openUrl(target))
          .catch(() => {});
        return;
      }
      win.open(url, "_blank", "noopener,noreferrer");
    },
    restart() {
      if (isDesktop()) void relaunchApp().catch(() => win.location.reload());
      else win.location.reload();
    },
    notify(title, description) {
      showToast({ kind: "info", title, description });
    },
  };
}

const PlatformContext = createContext<Platform | null>(null);

export function PlatformProvider({ value, children }: { value: Platform; children: ReactNode }) {
  return <PlatformContext.Provider value={value}>{children}</PlatformContext.Provider>;
}

export function usePlatform(): Platform {
  const value = useContext(PlatformContext);
  if (!value) throw new Error("Platform is not provided");
  return value;
}
