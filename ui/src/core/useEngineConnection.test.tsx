import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { EngineConnection } from "../engine/connection";
import { isEngineReady, markEngineReady, retireEngine } from "../engine/readiness";
import type { EngineInfo, WorkspaceList } from "../native/types";
import { interfaceStore } from "./store/appStore";
import { desktopKeys } from "./cacheKeys";
import { useEngineConnection } from "./useEngineConnection";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const list = (path: string): WorkspaceList => ({
  workspaces: [{ id: "w1", name: "w", path, preset: "starter", workspaceType: "local" }],
  selectedId: "w1",
});
const engine = (patch: Partial<EngineInfo>): EngineInfo => ({
  running: true,
  baseUrl: "http://127.0.0.1:4100",
  projectDir: "/w/one",
  opencodeUsername: "u",
  opencodePassword: "p",
  pid: 10,
  ...patch,
});
// While the daemon restarts its engine, the engine's state has neither address nor process.
const restarting = engine({ running: false, baseUrl: null, pid: null });

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
  vi.unstubAllGlobals();
});

function follow(qc: QueryClient) {
  const seen: (EngineConnection | null)[] = [];
  function Probe() {
    seen.push(useEngineConnection());
    return null;
  }
  root = createRoot(document.createElement("div"));
  const render = () =>
    act(() =>
      root!.render(
        <QueryClientProvider client={qc}>
          <Probe />
        </QueryClientProvider>,
      ),
    );
  return { seen, render };
}

describe("the connection while the local engine restarts", () => {
  it.each<[string, WorkspaceList, EngineInfo, string | null]>([
    ["a crashed engine keeps the last address of the same folder", list("/w/one"), restarting, "http://127.0.0.1:4100"],
    ["another folder under the same id gets none", list("/w/two"), restarting, null],
    ["a stopped engine (no project) gets none", list("/w/one"), engine({ running: false, baseUrl: null, projectDir: null }), null],
  ])("%s", (_name, later, next, expected) => {
    interfaceStore().getState().setSelectedWorkspaceId("w1");
    markEngineReady(engine({}));
    const qc = new QueryClient();
    qc.setQueryData(desktopKeys.workspaces, list("/w/one"));
    qc.setQueryData(desktopKeys.engine, engine({}));
    const { seen, render } = follow(qc);
    render();
    expect(seen.at(-1)?.baseUrl).toBe("http://127.0.0.1:4100");
    act(() => {
      qc.setQueryData(desktopKeys.workspaces, later);
      qc.setQueryData(desktopKeys.engine, next);
    });
    render();
    expect(seen.at(-1)?.baseUrl ?? null).toBe(expected);
  });
});

describe("an engine that was just started", () => {
  /** The engine's health answers: refused while it starts, then unhealthy, then healthy. */
  function engineStarting(answers: ("refused" | "unhealthy" | "healthy")[]) {
    const asked: string[] = [];
    vi.stubGlobal(
      "fetch",
      vi.fn(async (input: RequestInfo | URL) => {
        const url = input instanceof Request ? input.url : input.toString();
        asked.push(new URL(url).pathname);
        const answer = answers.length > 1 ? answers.shift()! : answers[0];
        if (answer === "refused") throw new TypeError("Failed to connect to 127.0.0.1 port 4300");
        return new Response(JSON.stringify({ healthy: answer === "healthy" }), { status: 200 });
      }),
    );
    return asked;
  }

  it("is followed only once it answers healthy, and a restart on the same address waits again", async () => {
    interfaceStore().getState().setSelectedWorkspaceId("w1");
    const asked = engineStarting(["refused", "refused", "unhealthy", "healthy"]);
    const first = engine({ baseUrl: "http://127.0.0.1:4300", pid: 31 });
    const qc = new QueryClient();
    qc.setQueryData(desktopKeys.workspaces, list("/w/one"));
    qc.setQueryData(desktopKeys.engine, first);
    const { seen, render } = follow(qc);
    render();
    expect(seen.at(-1)).toBeNull();
    await vi.waitFor(() => expect(seen.at(-1)?.baseUrl).toBe("http://127.0.0.1:4300"), { timeout: 5000 });
    expect(new Set(asked)).toEqual(new Set(["/global/health"]));
    expect(isEngineReady(first)).toBe(true);

    // Another process on the same address has to answer for itself.
    engineStarting(["refused", "healthy"]);
    act(() => void qc.setQueryData(desktopKeys.engine, { ...first, pid: 32 }));
    render();
    expect(seen.at(-1)).toBeNull();
    await vi.waitFor(() => expect(seen.at(-1)?.baseUrl).toBe("http://127.0.0.1:4300"), { timeout: 5000 });
  });

  it("an engine that another start is replacing is not asked anything more; a start that did not happen gives it back", async () => {
    interfaceStore().getState().setSelectedWorkspaceId("w1");
    const asked = engineStarting(["healthy"]);
    const running = engine({ baseUrl: "http://127.0.0.1:4400", pid: 41 });
    markEngineReady(running);
    const qc = new QueryClient();
    qc.setQueryData(desktopKeys.workspaces, list("/w/one"));
    qc.setQueryData(desktopKeys.engine, running);
    const { seen, render } = follow(qc);
    render();
    expect(seen.at(-1)?.baseUrl).toBe("http://127.0.0.1:4400");
    let revive = () => {};
    act(() => void (revive = retireEngine(running)));
    render();
    expect(seen.at(-1)).toBeNull();
    // Not even its health is asked while it is being replaced.
    await new Promise((r) => setTimeout(r, 50));
    expect(asked).toEqual([]);
    act(() => revive());
    render();
    expect(seen.at(-1)?.baseUrl).toBe("http://127.0.0.1:4400");
  });
});
