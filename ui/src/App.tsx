import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import { RouterProvider } from "@tanstack/react-router";
import { AccountGate } from "./account/AccountGate";
import type { createAppRouter } from "./router";
import { ThemeController, TitlebarController, ZoomController } from "./shell/components/Controllers";
import { Toaster } from "./shell/components/Toaster";
import { PlatformProvider, type Platform } from "./core/platform";

export interface AppProps {
  queryClient: QueryClient;
  router: ReturnType<typeof createAppRouter>;
  platform: Platform;
  /** Off only where a test renders the routes without an account. */
  accountGate?: boolean;
}

/** Data cache, then Platform, then the window-wide controllers, toasts and, behind the account gate, the routed screens. */
export function App({ queryClient, router, platform, accountGate = true }: AppProps) {
  const routes = <RouterProvider router={router} />;
  return (
    <QueryClientProvider client={queryClient}>
      <PlatformProvider value={platform}>
        <TitlebarController />
        <ZoomController />
        <ThemeController />
        <Toaster />
        {accountGate ? <AccountGate>{routes}</AccountGate> : routes}
      </PlatformProvider>
    </QueryClientProvider>
  );
}
