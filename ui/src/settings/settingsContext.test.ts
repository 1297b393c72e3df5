import { QueryClient, QueryObserver } from "@tanstack/react-query";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { EngineConnection } from "../engine/connection";
import type { ServerScope } from "../server/scope";
import { SCOPE_RETRY_MS, settingsScopeQuery } from "./settingsContext";

const answers: (ServerScope | null)[] = [];
vi.mock("../session/screen/serverScope", () => ({
  workspaceServerScope: vi.fn(() => Promise.resolve(answers.shift() ?? null)),
}));

const connection = {
  workspace: { id: "w1", name: "w", path: "/w", preset: "" },
  baseUrl: "http://127.0.0.1:1",
  directory: "/w",
  auth: null,
} as EngineConnection;
const scope: ServerScope = { baseUrl: "http://127.0.0.1:2", token: "t", hostToken: null, workspaceId: "ws_1", source: "local" };

afterEach(() => {
  vi.useRealTimers();
  answers.length = 0;
});

describe("the settings' server scope", () => {
  it("is asked for again while the workspace's server is not up yet, and kept once it is", async () => {
    vi.useFakeTimers();
    answers.push(null, null, scope);
    const qc = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    const observer = new QueryObserver(qc, settingsScopeQuery(connection, qc));
    const seen: (ServerScope | null | undefined)[] = [];
    const stop = observer.subscribe((r) => seen.push(r.data));
    await vi.advanceTimersByTimeAsync(0);
    expect(observer.getCurrentResult().data).toBeNull();
    await vi.advanceTimersByTimeAsync(SCOPE_RETRY_MS * 2 + 10);
    expect(observer.getCurrentResult().data).toEqual(scope);
    // Once found it is not asked again every few seconds.
    answers.push(null);
    await vi.advanceTimersByTimeAsync(SCOPE_RETRY_MS * 5);
    expect(observer.getCurrentResult().data).toEqual(scope);
    stop();
  });
});
