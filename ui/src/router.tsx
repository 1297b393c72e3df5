import type { QueryClient } from "@tanstack/react-query";
import { EngineEvents } from "./session/EngineEvents";
import { createRootRouteWithContext, createRoute, createRouter, Outlet, redirect } from "@tanstack/react-router";
import { isDesktop } from "./bridge/install";
import { resolveEngineConnection } from "./engine/connection";
import { DemoSession } from "./session/DemoSession";
import { NewSessionScreen, SessionScreen } from "./session/SessionScreen";
import { SessionDialogs } from "./session/SessionDialogs";
import { SettingsLayout } from "./settings/SettingsLayout";
import { SettingsSectionPending, SettingsSectionScreen } from "./settings/SettingsSectionScreen";
import { interfaceStore } from "./core/store/appStore";
import { MainLayout } from "./shell/components/MainLayout";
import { NotFound } from "./shell/components/NotFound";
import { RouteError } from "./shell/components/RouteError";
import { engineQuery, messagesQuery, serverInfoQuery, sessionsQuery, workspacesQuery } from "./core/queries";
import { useReadySignal } from "./core/ready";
import { readSessionSnapshot } from "./core/sessionSnapshot";
import { localKeyValue } from "./core/storage";
import { normalizeSettingsSection } from "./settings/sections";
import { preloadSection, SECTION_PREFETCH } from "./settings/registry";
import { buildSettingsContext, settingsScopeQuery } from "./settings/settingsContext";
import { Workbench } from "./workbench/Workbench";

export interface RouterContext {
  queryClient: QueryClient;
}

/** The connection as far as the cache knows it right now. */
function cachedConnection(queryClient: QueryClient) {
  return resolveEngineConnection(
    queryClient.getQueryData(workspacesQuery().queryKey),
    queryClient.getQueryData(engineQuery().queryKey),
    interfaceStore().getState().selectedWorkspaceId,
  );
}

function RootLayout() {
  useReadySignal();
  return (
    <Workbench>
      <EngineEvents />
      <MainLayout />
      <SessionDialogs />
    </Workbench>
  );
}

const rootRoute = createRootRouteWithContext<RouterContext>()({
  // Failures here surface in the screens' own queries; they must not keep the interface from showing.
  loader: async ({ context: { queryClient } }) => {
    const desktop = isDesktop();
    await Promise.allSettled([
      queryClient.ensureQueryData(workspacesQuery()),
      desktop ? queryClient.ensureQueryData(engineQuery()) : null,
      desktop ? queryClient.ensureQueryData(serverInfoQuery()) : null,
    ]);
    const connection = cachedConnection(queryClient);
    if (!connection) return;
    const sessions = sessionsQuery(connection);
    // With last run's list to show, the interface need not wait for the engine's.
    const keptList =
      queryClient.getQueryData(sessions.queryKey) === undefined && readSessionSnapshot(localKeyValue, connection.workspace.id);
    if (keptList) void queryClient.prefetchQuery(sessions);
    else await queryClient.ensureQueryData(sessions).catch(() => {});
  },
  component: RootLayout,
  notFoundComponent: NotFound,
  errorComponent: RouteError,
});

const indexRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: "/",
  component: NewSessionScreen,
});

const sessionRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: "session",
  component: Outlet,
});

const sessionIndexRoute = createRoute({
  getParentRoute: () => sessionRoute,
  path: "/",
  component: NewSessionScreen,
});

const sessionDemoRoute = createRoute({
  getParentRoute: () => sessionRoute,
  path: "demo",
  component: DemoSession,
});

const sessionIdRoute = createRoute({
  getParentRoute: () => sessionRoute,
  path: "$sessionId",
  loader: async ({ context: { queryClient }, params }) => {
    const connection = cachedConnection(queryClient);
    if (connection) await queryClient.ensureQueryData(messagesQuery(connection, params.sessionId)).catch(() => {});
  },
  component: function SessionById() {
    const { sessionId } = sessionIdRoute.useParams();
    return <SessionScreen key={sessionId} sessionId={sessionId} />;
  },
});

const settingsRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: "settings",
  component: SettingsLayout,
});

const settingsIndexRoute = createRoute({
  getParentRoute: () => settingsRoute,
  path: "/",
  beforeLoad: () => {
    throw redirect({ to: "/settings/$section", params: { section: "general" }, replace: true });
  },
});

const settingsSectionRoute = createRoute({
  getParentRoute: () => settingsRoute,
  path: "$section",
  beforeLoad: ({ params }) => {
    const section = normalizeSettingsSection(params.section);
    if (section !== params.section) {
      throw redirect({ to: "/settings/$section", params: { section }, replace: true });
    }
  },
  // The section's data is loaded before it shows; its own queries report what failed.
  loader: async ({ context: { queryClient }, params }) => {
    const section = normalizeSettingsSection(params.section);
    const connection = cachedConnection(queryClient);
    const code = preloadSection(section);
    const [prefetch, scope] = await Promise.all([
      SECTION_PREFETCH[section](),
      connection ? queryClient.ensureQueryData(settingsScopeQuery(connection, queryClient)).catch(() => null) : null,
    ]);
    if (connection) await prefetch(buildSettingsContext(connection, scope), queryClient).catch(() => {});
    // Every read the section waits for is in: the benchmark times its first rows from here.
    performance.mark(`lanterna:settings-data:${section}`);
    await code;
  },
  component: function SettingsSectionRoute() {
    const { section } = settingsSectionRoute.useParams();
    return <SettingsSectionScreen section={normalizeSettingsSection(section)} />;
  },
  // A click on a section answers at once even when its reads take long; quick reads never flash it.
  pendingMs: 250,
  pendingMinMs: 0,
  pendingComponent: function SettingsSectionLoading() {
    const { section } = settingsSectionRoute.useParams();
    return <SettingsSectionPending section={normalizeSettingsSection(section)} />;
  },
});

const routeTree = rootRoute.addChildren([
  indexRoute,
  sessionRoute.addChildren([sessionIndexRoute, sessionDemoRoute, sessionIdRoute]),
  settingsRoute.addChildren([settingsIndexRoute, settingsSectionRoute]),
]);

export function createAppRouter(queryClient: QueryClient) {
  return createRouter({
    routeTree,
    context: { queryClient },
    defaultPreload: false,
    defaultNotFoundComponent: NotFound,
  });
}

declare module "@tanstack/react-router" {
  interface Register {
    router: ReturnType<typeof createAppRouter>;
  }
}
