import { createStore, type StoreApi } from "zustand/vanilla";
import { DEEP_LINK_EVENT, isPageAddress, putBackDeepLinks, removeAddressQueryMembers, takeQueuedDeepLinks } from "../native/deeplinks";
import { API_401_EVENT, AUTH_INVALIDATED_EVENT } from "../native/events";
import { isDesktop } from "../bridge/install";
import {
  authErrorText,
  isSignedIn,
  needsPhoneBinding,
  type AccountClient,
  type AccountProvider,
  type AccountSession,
  type DesktopAttempt,
  type ExchangeResult,
} from "./accountClient";

export const PROVIDERS_MAX_AGE_MS = 300_000;
export const POLL_INTERVAL_MS = 1_500;
export const POLL_LIMIT_MS = 300_000;
export const SIGN_IN_SCREEN_LIMIT_MS = 60_000;
export const API_401_THROTTLE_MS = 5_000;
export const UPKEEP_INTERVAL_MS = 15_000;
export const UPKEEP_MIN_AGE_MS = 3_000;
export const CALLBACK_REPEAT_MS = 1_500;

export const TEXT = {
  noProvider: "当前暂时无法提供登录入口，请稍后重试或联系管理员。",
  signInTimedOut: "登录超时，请重试",
  expired: "登录已过期，请重新登录后继续操作。",
  loadFailed: "Failed to load login options.",
  startFailed: "Failed to start login.",
  finishFailed: "Failed to complete login.",
  invalidAttempt: "Login completed, but the desktop app did not receive a valid login attempt.",
  invalidGrant: "Login completed, but the desktop app did not receive a valid login grant.",
  loginFailed: "Login failed.",
  logoutFailed: "Failed to log out.",
} as const;

export type ExitReason = "logout" | "expired";
export type GateScreen = "booting" | "app" | "phone" | "signin";

export interface GateState {
  /** The first refresh is still running. */
  booting: boolean;
  session: AccountSession | null;
  providers: AccountProvider[];
  /** Some provider can take a sign-in now. */
  available: boolean;
  /** A browser sign-in was started and has not ended. */
  starting: boolean;
  /** The login page of the sign-in that is waiting, for a person whose browser did not open it. */
  loginUrl: string | null;
  signingOut: boolean;
  error: string | null;
  /** The session ended without the person asking: say so above the sign-in screen. */
  expiredBanner: boolean;
}

export const initialGateState: GateState = {
  booting: true,
  session: null,
  providers: [],
  available: false,
  starting: false,
  loginUrl: null,
  signingOut: false,
  error: null,
  expiredBanner: false,
};

export function gateScreen(state: GateState): GateScreen {
  if (state.booting) return "booting";
  if (isSignedIn(state.session)) return "app";
  if (needsPhoneBinding(state.session)) return "phone";
  return "signin";
}

export interface AuthCallback {
  status: string;
  grant: string;
  provider: string;
  message: string;
}

/** A sign-in result link ("…://auth-callback?status=…&grant=…"); null for any other link. */
export function parseAuthCallback(url: string): AuthCallback | null {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return null;
  }
  const path = parsed.pathname.replace(/^\/+|\/+$/g, "");
  if (parsed.hostname !== "auth-callback" && path !== "auth-callback") return null;
  const q = parsed.searchParams;
  const get = (name: string) => (q.get(name) ?? "").trim();
  return { status: get("status"), grant: get("grant"), provider: get("provider"), message: get("message") };
}

export const CALLBACK_QUERY_MEMBERS = ["status", "grant", "provider", "message"];

export type GateClient = Pick<
  AccountClient,
  | "origin"
  | "providers"
  | "startAttempt"
  | "attemptStatus"
  | "finishAttempt"
  | "exchangeGrant"
  | "readSession"
  | "logout"
  | "phoneBindingUrl"
  | "instanceId"
>;

export interface GateDeps {
  client: GateClient;
  /** Opens a page in the system browser (the Platform's openLink). */
  openLink: (url: string) => void;
  /** Clears the data cache and the interface state after the account left. */
  onExit: () => void;
  notifyError: (text: string) => void;
  notifyWarning: (text: string) => void;
  win?: Window;
  now?: () => number;
}

type Timer = ReturnType<typeof setTimeout>;

/**
 * The account gate's state machine: refreshes, browser sign-in with polling and callback links,
 * sign-out and upkeep of a signed-in session. The screens only read `store`.
 */
export class AccountGateController {
  readonly store: StoreApi<GateState> = createStore<GateState>()(() => ({ ...initialGateState }));
  private readonly deps: GateDeps;
  private readonly win: Window;
  private readonly now: () => number;

  private refreshing: Promise<void> | null = null;
  private providersOrigin: string | null = null;
  private providersAt = Number.NEGATIVE_INFINITY;
  private exitReason: ExitReason | null = null;
  /** Bumped by every sign-in and sign-out: a session read that started before it is out of date. */
  private sessionEpoch = 0;

  private pollTimer: Timer | null = null;
  private pollLimitTimer: Timer | null = null;
  private polling: DesktopAttempt | null = null;
  private readonly finishing = new Map<string, Promise<void>>();
  private readonly grants = new Map<string, Promise<void>>();
  private readonly recentLinks = new Map<string, number>();

  private upkeepTimer: Timer | null = null;
  private lastUpkeepAt = Number.NEGATIVE_INFINITY;
  private last401At = Number.NEGATIVE_INFINITY;
  private stopListening: (() => void) | null = null;

  constructor(deps: GateDeps) {
    this.deps = deps;
    this.win = deps.win ?? window;
    this.now = deps.now ?? Date.now;
  }

  get state(): GateState {
    return this.store.getState();
  }

  /** Token of the signed-in account; null otherwise. */
  signedInToken(): string | null {
    const s = this.state;
    return isSignedIn(s.session) ? (s.session?.token ?? "").trim() : null;
  }

  /** Listens to events and deep links and runs the first refresh. Safe to call again after stop(). */
  start(): Promise<void> {
    if (!this.stopListening) {
      const win = this.win;
      const onInvalidated = (e: Event) => {
        const detail = (e as CustomEvent<{ source?: string; reason?: string }>).detail;
        if (detail?.source === "logout" && detail.reason === "cleared") {
          this.exitReason = "logout";
          this.deps.onExit();
          void this.refresh();
        }
      };
      const on401 = () => {
        if (!isSignedIn(this.state.session)) return;
        const at = this.now();
        if (at - this.last401At < API_401_THROTTLE_MS) return;
        this.last401At = at;
        void this.refresh();
      };
      const onFocus = () => this.refreshIfStale();
      const onVisibility = () => {
        if (win.document?.visibilityState !== "hidden") this.refreshIfStale();
      };
      const onDeepLink = (e: Event) => {
        const urls = (e as CustomEvent<{ urls?: unknown }>).detail?.urls;
        this.takeCallbackLinks(Array.isArray(urls) ? (urls as string[]) : []);
      };
      win.addEventListener(AUTH_INVALIDATED_EVENT, onInvalidated);
      win.addEventListener(API_401_EVENT, on401);
      win.addEventListener("focus", onFocus);
      win.document?.addEventListener("visibilitychange", onVisibility);
      win.addEventListener(DEEP_LINK_EVENT, onDeepLink);
      this.stopListening = () => {
        win.removeEventListener(AUTH_INVALIDATED_EVENT, onInvalidated);
        win.removeEventListener(API_401_EVENT, on401);
        win.removeEventListener("focus", onFocus);
        win.document?.removeEventListener("visibilitychange", onVisibility);
        win.removeEventListener(DEEP_LINK_EVENT, onDeepLink);
      };
      this.takeCallbackLinks(null);
      if (this.keepsFresh()) this.startUpkeep();
    }
    return this.refresh();
  }

  /** Removes listeners and every timer. */
  stop() {
    this.stopListening?.();
    this.stopListening = null;
    this.stopPolling();
    this.stopUpkeep();
  }

  /** One refresh at a time: a second request joins the running one. */
  refresh(): Promise<void> {
    if (!this.refreshing) {
      this.refreshing = this.runRefresh().finally(() => {
        this.refreshing = null;
      });
    }
    return this.refreshing;
  }

  private async runRefresh() {
    const { client } = this.deps;
    const origin = client.origin;
    if (!origin) {
      this.apply({ session: null, providers: [], available: false, booting: false });
      return;
    }
    const epoch = this.sessionEpoch;
    try {
      const reread = this.providersOrigin !== origin || this.now() - this.providersAt >= PROVIDERS_MAX_AGE_MS;
      const [session, providers] = await Promise.all([
        client.readSession(),
        reread ? client.providers() : Promise.resolve(this.state.providers),
      ]);
      if (reread) {
        this.providersOrigin = origin;
        this.providersAt = this.now();
      }
      if (epoch !== this.sessionEpoch) {
        this.apply({ providers, available: anyAvailable(providers), booting: false });
        return;
      }
      this.apply({ session, providers, available: anyAvailable(providers), booting: false });
    } catch (error) {
      this.providersAt = Number.NEGATIVE_INFINITY;
      if (epoch !== this.sessionEpoch) {
        this.apply({ booting: false });
        return;
      }
      this.apply({ session: null, providers: [], available: false, booting: false });
      this.fail(authErrorText(error, TEXT.loadFailed));
    }
  }

  /** Starts a browser sign-in with the first available provider. */
  async signIn(): Promise<void> {
    const s = this.state;
    if (s.starting) return;
    if (!s.providers.some((p) => p.available === true)) {
      this.fail(TEXT.noProvider);
      return;
    }
    this.stopPolling();
    this.store.setState({ starting: true, error: null });
    let attempt: DesktopAttempt;
    try {
      attempt = await this.deps.client.startAttempt(this.deps.client.instanceId());
    } catch (error) {
      this.store.setState({ starting: false });
      this.fail(authErrorText(error, TEXT.startFailed));
      return;
    }
    if (!this.state.starting) return; // cancelled while the attempt was being made
    this.store.setState({ loginUrl: attempt.loginUrl });
    this.deps.openLink(attempt.loginUrl);
    this.startPolling(attempt);
  }

  private startPolling(attempt: DesktopAttempt) {
    this.polling = attempt;
    let busy = false;
    this.pollTimer = setInterval(() => {
      if (busy || this.polling !== attempt) return;
      busy = true;
      this.deps.client
        .attemptStatus(attempt.attemptId, attempt.pollSecret)
        .then((status) => {
          if (status === "bound" && this.polling === attempt) {
            this.stopPolling();
            return this.finishAttempt(attempt);
          }
        })
        .catch(() => {})
        .finally(() => {
          busy = false;
        });
    }, POLL_INTERVAL_MS);
    this.pollLimitTimer = setTimeout(() => this.stopPolling(), POLL_LIMIT_MS);
  }

  private stopPolling() {
    if (this.pollTimer !== null) clearInterval(this.pollTimer);
    if (this.pollLimitTimer !== null) clearTimeout(this.pollLimitTimer);
    this.pollTimer = this.pollLimitTimer = null;
    this.polling = null;
    if (this.state.loginUrl !== null) this.store.setState({ loginUrl: null });
  }

  /** Whether the gate is polling an attempt right now (for the screens and tests). */
  isPolling(): boolean {
    return this.polling !== null;
  }

  /** Completes a bound attempt; the same attempt in flight is awaited, not repeated. */
  finishAttempt(attempt: Partial<DesktopAttempt> | null): Promise<void> {
    const attemptId = attempt?.attemptId?.trim() ?? "";
    const pollSecret = attempt?.pollSecret?.trim() ?? "";
    if (!attemptId || !pollSecret) {
      this.store.setState({ starting: false });
      this.fail(TEXT.invalidAttempt);
      return Promise.resolve();
    }
    if (isSignedIn(this.state.session)) {
      this.store.setState({ starting: false });
      return Promise.resolve();
    }
    const running = this.finishing.get(attemptId);
    if (running) return running;
    const run = this.takeExchange(() => this.deps.client.finishAttempt(attemptId, pollSecret)).finally(() =>
      this.finishing.delete(attemptId),
    );
    this.finishing.set(attemptId, run);
    return run;
  }

  /** Handles one sign-in result link. */
  handleCallback(cb: AuthCallback): Promise<void> {
    if (cb.status === "error") {
      this.stopPolling();
      this.store.setState({ starting: false });
      this.fail(cb.message || TEXT.loginFailed);
      return Promise.resolve();
    }
    if (cb.status === "success" && !cb.grant) {
      this.store.setState({ starting: false });
      return Promise.resolve();
    }
    this.stopPolling();
    if (!cb.grant) {
      this.store.setState({ starting: false });
      this.fail(TEXT.invalidGrant);
      return Promise.resolve();
    }
    // A grant is good for one exchange: a repeated link awaits (or ignores) the first one.
    const known = this.grants.get(cb.grant);
    if (known) return known;
    const run = this.takeExchange(() => this.deps.client.exchangeGrant(cb.grant));
    this.grants.set(cb.grant, run);
    return run;
  }

  private async takeExchange(exchange: () => Promise<ExchangeResult>): Promise<void> {
    try {
      const answer = await exchange();
      const session = { ...answer.session, token: answer.session.token ?? answer.token ?? null };
      let providers = this.state.providers;
      try {
        providers = await this.deps.client.providers();
        this.providersOrigin = this.deps.client.origin;
        this.providersAt = this.now();
      } catch {
        // the old list still serves until the next refresh
      }
      this.sessionEpoch++;
      this.apply({ session, providers, available: anyAvailable(providers), starting: false, error: null });
    } catch (error) {
      this.apply({ session: null, starting: false });
      this.fail(authErrorText(error, TEXT.finishFailed));
    }
  }

  /**
   * Takes sign-in links from the deep-link queue: the first callback of the queue at start
   * (`batch` null), then the first one of every new batch. Other links stay queued.
   */
  private takeCallbackLinks(batch: string[] | null) {
    const taken = takeQueuedDeepLinks(this.win);
    const at = this.now();
    for (const [u, t] of this.recentLinks) if (at - t >= CALLBACK_REPEAT_MS) this.recentLinks.delete(u);
    const rest: string[] = [];
    let chosen: { url: string; cb: AuthCallback } | null = null;
    for (const url of taken) {
      const cb = parseAuthCallback(url);
      const inBatch = batch === null || batch.includes(url);
      if (cb && inBatch && this.recentLinks.has(url)) continue; // delivered twice by the native side
      if (cb && inBatch && !chosen) chosen = { url, cb };
      else rest.push(url);
    }
    putBackDeepLinks(rest, this.win);
    if (!chosen) return;
    this.recentLinks.set(chosen.url, at);
    if (!isDesktop() && isPageAddress(chosen.url, this.win)) removeAddressQueryMembers(CALLBACK_QUERY_MEMBERS, this.win);
    void this.handleCallback(chosen.cb);
  }

  /** Stops a sign-in that is starting. */
  cancel() {
    this.stopPolling();
    this.store.setState({ starting: false, error: null });
  }

  /** The sign-in screen waited long enough for the browser. */
  giveUp() {
    this.deps.notifyWarning(TEXT.signInTimedOut);
    this.cancel();
  }

  async signOut(): Promise<void> {
    if (this.state.signingOut) return;
    this.store.setState({ signingOut: true });
    this.exitReason = "logout";
    try {
      await this.deps.client.logout();
    } catch (error) {
      this.fail(authErrorText(error, TEXT.logoutFailed));
    }
    this.sessionEpoch++;
    this.apply({ session: null, starting: false, signingOut: false });
    this.stopPolling();
    await this.refresh();
  }

  openPhoneBinding() {
    this.deps.openLink(this.deps.client.phoneBindingUrl());
  }

  dismissBanner() {
    this.store.setState({ expiredBanner: false });
  }

  private fail(text: string) {
    this.store.setState({ error: text });
    this.deps.notifyError(text);
  }

  /** Applies a change and runs what entering or leaving the signed-in state requires. */
  private apply(patch: Partial<GateState>) {
    const before = this.state;
    const wasIn = isSignedIn(before.session);
    this.store.setState(patch);
    const after = this.state;
    const isIn = isSignedIn(after.session);
    if (!wasIn && isIn) {
      this.exitReason = null;
      this.stopPolling();
      this.store.setState({ starting: false, expiredBanner: false });
    }
    if (wasIn && !isIn && !before.booting) {
      const reason = this.exitReason ?? "expired";
      this.exitReason = null;
      if (reason !== "logout") this.store.setState({ expiredBanner: true });
      this.deps.onExit();
    }
    if (needsPhoneBinding(after.session)) {
      this.stopPolling();
      if (after.starting) this.store.setState({ starting: false });
    }
    if (this.keepsFresh()) this.startUpkeep();
    else this.stopUpkeep();
  }

  /** A signed-in session is kept fresh; so is one waiting for its phone binding, which ends in the browser. */
  private keepsFresh(): boolean {
    const s = this.state.session;
    return !!this.stopListening && (isSignedIn(s) || needsPhoneBinding(s));
  }

  private startUpkeep() {
    if (this.upkeepTimer !== null) return;
    this.lastUpkeepAt = this.now();
    this.upkeepTimer = setInterval(() => {
      this.lastUpkeepAt = this.now();
      void this.refresh();
    }, UPKEEP_INTERVAL_MS);
  }

  private stopUpkeep() {
    if (this.upkeepTimer !== null) clearInterval(this.upkeepTimer);
    this.upkeepTimer = null;
  }

  private refreshIfStale() {
    if (!this.keepsFresh()) return;
    if (this.now() - this.lastUpkeepAt < UPKEEP_MIN_AGE_MS) return;
    this.lastUpkeepAt = this.now();
    void this.refresh();
  }
}

function anyAvailable(providers: AccountProvider[]): boolean {
  return providers.some((p) => p.available === true);
}

const PROVIDER_LABELS: Record<string, string> = { dingtalk: "钉钉", test: "测试账号" };

export function providerLabel(id: string | null | undefined): string {
  const key = (id ?? "").trim();
  return PROVIDER_LABELS[key] ?? key;
}

/** The name shown for a session on the sign-in screen and its one-letter avatar. */
export function accountIdentity(session: AccountSession | null): { name: string; initial: string } {
  const name = (session?.user?.displayName ?? "").trim() || "已登录";
  return { name, initial: Array.from(name)[0]?.toUpperCase() ?? "" };
}
