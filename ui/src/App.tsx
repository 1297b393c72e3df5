import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import { RouterProvider } from "@tanstack/react-router";
import type { createAppRouter } from "./router";
import { ThemeController, TitlebarController, ZoomController } from "./shell/components/Controllers";
import { Toaster } from "./shell/components/Toaster";
import { PlatformProvider, type Platform } from "./shell/platform";

export interface AppProps {
  queryClient: QueryClient;
  router: ReturnType<typeof createAppRouter>;
  platform: Platform;
}

/** Data cache, then Platform, then the window-wide controllers, toasts and the routed screens. */
export function App({ queryClient, router, platform }: AppProps) {
  return (
    <QueryClientProvider client={queryClient}>
      <PlatformProvider value={platform}>
        <TitlebarController />
        <ZoomController />
        <ThemeController />
        <Toaster />
        <RouterProvider router={router} />
      </PlatformProvider>
    </QueryClientProvider>
  );
}
