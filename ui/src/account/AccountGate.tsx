import { useQueryClient } from "@tanstack/react-query";
import { lazy, Suspense, useEffect, useState, type ReactNode } from "react";
import { useStore } from "zustand";
import { interfaceStore } from "../core/store/appStore";
import { usePlatform } from "../core/platform";
import { signalReady } from "../core/ready";
import { clearSessionSnapshots } from "../core/sessionSnapshot";
import { localKeyValue } from "../core/storage";
import { toast } from "../core/toasts";
import { buildAccountConfig } from "./config";
import { AccountGateController, gateScreen } from "./gate";
import { PhoneBindingScreen } from "./PhoneBindingScreen";
import { accountClient, adminClient, registerGate } from "./runtime";

const SignInScreen = lazy(() => import("./SignInScreen"));

export function Spinner({ label }: { label: string }) {
  return (
    <div className="flex h-screen items-center justify-center" role="status" aria-label={label}>
      <div className="size-6 animate-spin rounded-full border-2 border-[var(--border)] border-t-[var(--accent)] motion-reduce:animate-none" />
    </div>
  );
}

function ConfigError({ message }: { message: string }) {
  return (
    <div className="flex h-screen items-center justify-center p-6">
      <p role="alert" className="max-w-lg text-sm text-red-600 dark:text-red-400">
        {message}
      </p>
    </div>
  );
}

/** Shows the application only to a signed-in account; otherwise the sign-in or phone-binding screen. */
export function AccountGate({ children }: { children: ReactNode }) {
  const { error } = buildAccountConfig();
  if (error) return <ConfigError message={error.message} />;
  return <Gate>{children}</Gate>;
}

function Gate({ children }: { children: ReactNode }) {
  const queryClient = useQueryClient();
  const platform = usePlatform();
  const [controller] = useState(
    () =>
      new AccountGateController({
        client: accountClient(),
        openLink: (url) => platform.openLink(url),
        onExit: () => {
          queryClient.clear();
          // The next account must not see this one's session titles before its engine answers.
          clearSessionSnapshots(localKeyValue);
          adminClient().clearCache();
          interfaceStore().getState().resetAfterAuthExit();
        },
        notifyError: (text) => void toast.error(text),
        notifyWarning: (text) => void toast.warning(text),
      }),
  );
  useEffect(() => {
    registerGate(controller);
    void controller.start();
    return () => {
      controller.stop();
      registerGate(null);
    };
  }, [controller]);
  const state = useStore(controller.store);
  const screen = gateScreen(state);
  // The routes mark the page ready themselves; the gate's own screens count as a first screen too.
  useEffect(() => {
    if (screen === "signin" || screen === "phone") signalReady();
  }, [screen]);
  if (screen === "booting") return <Spinner label="正在加载" />;
  if (screen === "app") return <>{children}</>;
  if (screen === "phone") return <PhoneBindingScreen controller={controller} />;
  return (
    <Suspense fallback={<Spinner label="正在加载" />}>
      <SignInScreen controller={controller} state={state} />
    </Suspense>
  );
}
