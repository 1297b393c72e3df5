import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { accountLinkHandoff } from "./account/runtime";
import { setAccountOriginOverride } from "./account/config";
import { installBridge, isDesktop } from "./bridge/install";
import { movedAccountOrigin } from "./native/shell";
import { startDeepLinkIntake } from "./native/deeplinks";
import { createAppRouter } from "./router";
import { interfaceStore } from "./core/store/appStore";
import { App } from "./App";
import { createPlatform, setLinkHandoff } from "./core/platform";
import { createDataCache } from "./core/queries";
import { applyTheme } from "./core/theme";
import "./styles.css";

// The bridge must exist before anything checks for desktop mode.
installBridge(window);

// Loaded as lanterna-app://app/index.html: the router works on paths, so the file name goes.
if (window.location.pathname.endsWith("/index.html")) {
  const path = window.location.pathname.slice(0, -"index.html".length) || "/";
  window.history.replaceState(window.history.state, "", path + window.location.search + window.location.hash);
}

const queryClient = createDataCache();
const router = createAppRouter(queryClient);
applyTheme(interfaceStore().getState().themeMode);
document.documentElement.lang = "zh-CN";

try {
  startDeepLinkIntake(window);
} catch {
  // deep links never stop the start-up
}

// The native side may run the account service elsewhere than the build says (LANTERNA_ACCOUNT_ORIGIN): ask
// before anything reads the account configuration. A silent or failing native side keeps the built origins.
async function nativeAccountOrigin(): Promise<unknown> {
  if (!isDesktop()) return null;
  const timeout = new Promise<null>((resolve) => setTimeout(() => resolve(null), 3000));
  const info = movedAccountOrigin().catch(() => null);
  return Promise.race([info, timeout]);
}

void nativeAccountOrigin().then((origin) => {
  setAccountOriginOverride(origin);
  // Links to the hosted account pages open in the browser already signed in.
  setLinkHandoff(accountLinkHandoff());
  const platform = createPlatform(window);

  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <App queryClient={queryClient} router={router} platform={platform} />
    </StrictMode>,
  );
});
