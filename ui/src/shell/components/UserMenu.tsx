import { useState, useSyncExternalStore } from "react";
import { isSignedIn } from "../../account/accountClient";
import { accountIdentity, initialGateState, type GateState } from "../../account/gate";
import { mountedGate } from "../../account/runtime";
import { UpdateMenuItem } from "./UpdateMenuItem";

const NO_GATE: GateState = { ...initialGateState };

function useGateState(): GateState {
  const gate = mountedGate();
  return useSyncExternalStore(
    (listener) => gate?.store.subscribe(listener) ?? (() => {}),
    () => gate?.store.getState() ?? NO_GATE,
  );
}

/** Who is signed in, with the way out; signing out lands on the sign-in screen through the account gate. */
export function UserMenu() {
  const state = useGateState();
  const [busy, setBusy] = useState(false);
  if (!isSignedIn(state.session)) return <div className="px-1 text-sm">未登录</div>;
  const { name, initial } = accountIdentity(state.session);
  return (
    <>
      <UpdateMenuItem />
      <div className="flex items-center gap-2 px-1 text-sm" data-testid="user-menu">
        <span
          aria-hidden
          className="flex h-6 w-6 shrink-0 items-center justify-center rounded-full bg-[var(--hover)] text-xs font-semibold"
        >
          {initial}
        </span>
        <span className="min-w-0 flex-1 truncate" title={name}>
          {name}
        </span>
        <button
          className="btn shrink-0 px-2 py-0.5 text-xs"
          disabled={busy || state.signingOut}
          onClick={() => {
            const gate = mountedGate();
            if (!gate) return;
            setBusy(true);
            void gate.signOut().finally(() => setBusy(false));
          }}
        >
          退出登录
        </button>
      </div>
    </>
  );
}
