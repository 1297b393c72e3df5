import { isDesktop } from "../bridge/install";
import { listenNative } from "./http";
import { currentDeepLinks } from "./shell";

export const DEEP_LINK_EVENT = "lanterna:deep-link";
export const NATIVE_DEEP_LINK_EVENT = "lanterna:deep-link-native";
/** The deep-link service's own channel for newly opened URLs. */
export const OPENED_DEEP_LINK_EVENT = "deeplink.opened";
export const DUPLICATE_WINDOW_MS = 1500;

interface QuillionGlobal {
  deepLinks: string[];
}

declare global {
  interface Window {
    __QUILLION__?: QuillionGlobal;
  }
}

function queue(win: Window): string[] {
  if (!win.__QUILLION__) win.__QUILLION__ = { deepLinks: [] };
  if (!Array.isArray(win.__QUILLION__.deepLinks)) win.__QUILLION__.deepLinks = [];
  return win.__QUILLION__.deepLinks;
}

/** Appends links to the queue and tells consumers. Non-arrays are ignored. */
export function queueDeepLinks(urls: unknown, win: Window = window): string[] {
  if (!Array.isArray(urls)) return [];
  const added = urls
    .filter((u): u is string => typeof u === "string")
    .map((u) => u.trim())
    .filter((u) => u.length > 0);
  if (added.length === 0) return [];
  queue(win).push(...added);
  win.dispatchEvent(new CustomEvent(DEEP_LINK_EVENT, { detail: { urls: added } }));
  return added;
}

export function takeQueuedDeepLinks(win: Window = window): string[] {
  const q = queue(win);
  return q.splice(0, q.length);
}

/** Puts unrecognised links back at the front, keeping their order, for the next consumer. */
export function putBackDeepLinks(urls: string[], win: Window = window) {
  if (urls.length > 0) queue(win).unshift(...urls);
}

let started = false;

/** Starts the intake once per page. Nothing here may fail the start-up. */
export function startDeepLinkIntake(win: Window = window) {
  if (started) return;
  started = true;
  if (!isDesktop()) {
    queueDeepLinks([win.location.href], win);
    return;
  }
  currentDeepLinks()
    .then((urls) => queueDeepLinks(urls, win))
    .catch(() => {});
  listenNative(OPENED_DEEP_LINK_EVENT, (payload) => queueDeepLinks(payload, win));
  listenNative(NATIVE_DEEP_LINK_EVENT, (payload) => queueDeepLinks(payload, win));
}

export function resetDeepLinkIntakeForTests() {
  started = false;
}

export interface DeepLinkConsumerOptions {
  /** Handles a link it recognises and answers true; unrecognised links go back to the queue. */
  handle(url: string): boolean;
  now?: () => number;
  win?: Window;
  /** Query members this consumer reads; removed from the address bar when it handled the page's own address. */
  ownQueryMembers?: string[];
}

/**
 * A consumer takes the queued links when it starts and every later batch. A link it
 * handled is ignored if it comes again within 1500 ms (native code may deliver the same
 * URL through two channels).
 */
export function consumeDeepLinks(options: DeepLinkConsumerOptions): () => void {
  const win = options.win ?? window;
  const now = options.now ?? Date.now;
  const recent = new Map<string, number>();

  const drain = () => {
    const taken = takeQueuedDeepLinks(win);
    const rest: string[] = [];
    for (const url of taken) {
      const at = now();
      for (const [u, t] of recent) if (at - t >= DUPLICATE_WINDOW_MS) recent.delete(u);
      if (recent.has(url)) continue;
      let handled: boolean;
      try {
        handled = options.handle(url);
      } catch {
        handled = true;
      }
      if (!handled) {
        rest.push(url);
        continue;
      }
      recent.set(url, at);
      if (options.ownQueryMembers?.length && !isDesktop() && isPageAddress(url, win)) {
        removeAddressQueryMembers(options.ownQueryMembers, win);
      }
    }
    putBackDeepLinks(rest, win);
  };

  drain();
  win.addEventListener(DEEP_LINK_EVENT, drain);
  return () => win.removeEventListener(DEEP_LINK_EVENT, drain);
}

/** Whether a taken link is the page's own address (the web preview queues it at start). */
export function isPageAddress(url: string, win: Window = window): boolean {
  return url === win.location.href;
}

/** Removes query members a consumer handled from the address bar without a navigation. */
export function removeAddressQueryMembers(names: string[], win: Window = window) {
  const url = new URL(win.location.href);
  let changed = false;
  for (const name of names) {
    if (url.searchParams.has(name)) {
      url.searchParams.delete(name);
      changed = true;
    }
  }
  if (changed) win.history.replaceState(win.history.state, "", url.pathname + url.search + url.hash);
}
