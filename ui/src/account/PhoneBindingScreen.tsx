import type { AccountGateController } from "./gate";
import { Logo } from "./Logo";

export function PhoneBindingScreen({ controller }: { controller: AccountGateController }) {
  return (
    <main className="flex h-screen items-center justify-center bg-[var(--bg)] p-6">
      <section
        aria-labelledby="phone-binding-title"
        className="flex w-[22rem] max-w-full flex-col items-center gap-4 rounded-xl border border-[var(--border)] bg-[var(--panel)] p-8 text-center shadow-sm"
      >
        <Logo />
        <h1 id="phone-binding-title" className="text-lg font-semibold">
          绑定手机号
        </h1>
        <p className="text-sm text-[var(--muted)]">请先完成手机号绑定，验证后将自动登录</p>
        <button type="button" className="btn btn-primary w-full" onClick={() => controller.openPhoneBinding()}>
          前往绑定手机号
        </button>
        <button type="button" className="btn w-full" onClick={() => void controller.signOut()}>
          取消，重新登录
        </button>
      </section>
    </main>
  );
}
