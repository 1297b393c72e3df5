import { useEffect } from "react";
import { isServedPage } from "../bridge/install";
import { usePlatform } from "../core/platform";
import { buildAccountConfig } from "./config";
import { accountIdentity, providerLabel, SIGN_IN_SCREEN_LIMIT_MS, type AccountGateController, type GateState } from "./gate";
import { Logo } from "./Logo";

interface Props {
  controller: AccountGateController;
  state: GateState;
}

export default function SignInScreen({ controller, state }: Props) {
  const platform = usePlatform();
  const { starting, loginUrl, session, available, expiredBanner, signingOut } = state;

  // The browser may never come back: after a minute the screen stops waiting.
  useEffect(() => {
    if (!starting) return;
    const timer = setTimeout(() => controller.giveUp(), SIGN_IN_SCREEN_LIMIT_MS);
    return () => clearTimeout(timer);
  }, [starting, controller]);

  const origin = buildAccountConfig().config?.accountOrigin;
  const identity = session?.authenticated ? accountIdentity(session) : null;

  return (
    <main className="flex h-screen flex-col items-center justify-center gap-4 bg-[var(--bg)] p-6">
      {expiredBanner ? (
        <div
          role="alert"
          className="flex w-[22rem] max-w-full items-center gap-3 rounded-lg border border-amber-500/40 bg-amber-50 px-3 py-2 text-sm text-amber-950 dark:bg-amber-950 dark:text-amber-50"
        >
          <span className="flex-1">登录已过期，请重新登录后继续操作。</span>
          <button type="button" className="text-xs font-medium underline" onClick={() => controller.dismissBanner()}>
            知道了
          </button>
        </div>
      ) : null}
      <section
        aria-label="登录"
        className="flex w-[22rem] max-w-full flex-col items-center gap-5 rounded-xl border border-[var(--border)] bg-[var(--panel)] p-8 shadow-sm"
      >
        <Logo size={56} />
        <h1 className="text-lg font-semibold">Lanterna</h1>
        {identity ? (
          <div className="flex w-full items-center gap-3 rounded-lg border border-[var(--border)] px-3 py-2">
            <span
              aria-hidden="true"
              className="flex size-8 items-center justify-center rounded-full bg-[var(--accent)] text-sm font-semibold text-white"
            >
              {identity.initial}
            </span>
            <div className="min-w-0 flex-1">
              <div className="truncate text-sm font-medium">{identity.name}</div>
              {session?.provider ? <div className="text-xs text-[var(--muted)]">{providerLabel(session.provider)}</div> : null}
            </div>
            <button type="button" className="icon-btn" disabled={signingOut} onClick={() => void controller.signOut()}>
              退出
            </button>
          </div>
        ) : null}
        {available ? (
          <button
            type="button"
            className="btn btn-primary w-full"
            disabled={starting}
            aria-busy={starting}
            onClick={() => void controller.signIn()}
          >
            {starting ? "Login..." : "Login"}
          </button>
        ) : (
          // Nothing to sign in with (service unreachable or no provider): let the person ask again.
          <button type="button" className="btn w-full" onClick={() => void controller.refresh()}>
            重试
          </button>
        )}
        {starting && loginUrl ? (
          // A blocked pop-up, or a browser on another machine: the person can still follow the link.
          <p className="w-full text-center text-xs text-[var(--muted)]">
            浏览器没有打开登录页？
            <a
              href={loginUrl}
              target="_blank"
              rel="noopener noreferrer"
              className="ml-0.5 break-all text-[var(--accent)] underline underline-offset-2"
              onClick={(event) => {
                if (isServedPage()) return;
                event.preventDefault();
                platform.openLink(loginUrl);
              }}
            >
              点此打开登录页
            </a>
          </p>
        ) : null}
        {starting ? (
          <button type="button" className="btn w-full" onClick={() => controller.cancel()}>
            取消
          </button>
        ) : null}
        <p className="text-xs text-[var(--muted)]">
          登录即表示同意
          <button
            type="button"
            className="mx-0.5 text-[var(--accent)] underline-offset-2 hover:underline"
            onClick={() => origin && platform.openLink(`${origin}/terms`)}
          >
            服务条款
          </button>
        </p>
      </section>
    </main>
  );
}
