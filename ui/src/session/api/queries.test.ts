import { QueryClient } from "@tanstack/react-query";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { EngineConnection } from "../../engine/connection";
import { errorAnswer, fakeEngine, type Handler } from "./fakeEngine";
import {
  agentsQuery,
  commandsQuery,
  engineWarmupQuery,
  filesQuery,
  modelsQuery,
  permissionsQuery,
  providersQuery,
  questionsQuery,
  todosQuery,
} from "./queries";
import { COMPACT_COMMAND } from "./slash";

const connection: EngineConnection = {
  workspace: { id: "ws1", name: "proj", path: "/proj", preset: "starter" },
  baseUrl: "http://127.0.0.1:4096",
  directory: "/proj",
  auth: null,
};
const failing: Handler = () => errorAnswer(500, { data: { message: "broken" } });
const client = () => new QueryClient({ defaultOptions: { queries: { retry: false } } });

afterEach(() => {
  vi.unstubAllGlobals();
});

const provider = (id: string, models: string[]) => ({
  id,
  name: id,
  models: Object.fromEntries(models.map((m) => [m, { id: m, name: m }])),
});

describe("pending permissions and questions", () => {
  it.each([
    ["permissions", "GET /permission", permissionsQuery],
    ["questions", "GET /question", questionsQuery],
  ] as const)("%s keep the first-seen time of a known id", async (_name, route, query) => {
    let listed = [{ id: "a" }];
    fakeEngine({ [route]: () => listed });
    const qc = client();
    const now = vi.spyOn(Date, "now").mockReturnValue(1_000);
    await qc.fetchQuery(query(connection) as never);
    listed = [{ id: "a" }, { id: "b" }];
    now.mockReturnValue(5_000);
    const second = await qc.fetchQuery({ ...(query(connection) as object), staleTime: 0 } as never);
    expect((second as { id: string; receivedAt: number }[]).map((p) => [p.id, p.receivedAt])).toEqual([
      ["a", 1_000],
      ["b", 5_000],
    ]);
  });
});

describe("lists that fall back instead of failing", () => {
  it.each([
    [
      "agents: only primary or all, never the engine's hidden helpers",
      "GET /agent",
      () => [
        { name: "build", mode: "primary" },
        { name: "general", mode: "subagent" },
        { name: "docs", mode: "all" },
        { name: "compaction", mode: "primary", hidden: true },
        { name: "summary", mode: "primary", hidden: true },
        { name: "title", mode: "primary", hidden: true },
      ],
      () => agentsQuery(connection),
      ["build", "docs"],
    ],
    ["agents: failure is an empty list", "GET /agent", failing, () => agentsQuery(connection), []],
    ["commands: failure offers only compact", "GET /command", failing, () => commandsQuery(connection), [COMPACT_COMMAND.name]],
    ["files: failure is an empty list", "GET /find/file", failing, () => filesQuery(connection, "src"), []],
  ] as [string, string, Handler, () => object, string[]][])("%s", async (_name, route, handler, query, names) => {
    fakeEngine({ [route]: handler });
    const data: (string | { name: string })[] = await client().fetchQuery(query() as never);
    expect(data.map((d) => (typeof d === "string" ? d : d.name))).toEqual(names);
  });

  it("asks for files with the query, directories and a limit of 50", async () => {
    const engine = fakeEngine({ "GET /find/file": () => ["src/", "src/a.ts"] });
    expect(await client().fetchQuery(filesQuery(connection, "src"))).toEqual(["src/", "src/a.ts"]);
    const [req] = engine.find("GET", "/find/file");
    expect(Object.fromEntries(req.query)).toMatchObject({ query: "src", dirs: "true", limit: "50", directory: "/proj" });
  });
});

describe("providers and models", () => {
  it("fall back to the configured providers and drop disabled ones", async () => {
    const engine = fakeEngine({
      "GET /provider": failing,
      "GET /config/providers": () => ({ providers: [provider("mock", ["m1"]), provider("off", ["x"])], default: { mock: "m1" } }),
      "GET /config": () => ({ disabled_providers: ["off"] }),
    });
    const qc = client();
    const data = await qc.fetchQuery(providersQuery(connection));
    expect(data.providers.map((p) => p.id)).toEqual(["mock"]);
    expect(data.default).toEqual({ mock: "m1" });
    expect(engine.calls()).toEqual(["GET /provider", "GET /config/providers", "GET /config"]);
  });

  it("the model list is the providers entry seen through a selector", async () => {
    fakeEngine({ "GET /provider": () => ({ all: [provider("mock", ["m1", "m2"])], default: {}, connected: ["mock"] }) });
    const options = modelsQuery(connection);
    expect(options.queryKey).toEqual(providersQuery(connection).queryKey);
    const data = await client().fetchQuery(providersQuery(connection));
    expect(options.select!(data).map((m) => m.modelID)).toEqual(["m1", "m2"]);
  });
});

it("to-dos arrive normalised", async () => {
  fakeEngine({ "GET /session/*/todo": () => [{ title: "Plan", status: "completed" }] });
  expect(await client().fetchQuery(todosQuery(connection, "s1"))).toEqual([
    { id: "todo-0-completed-normal-Plan", content: "Plan", status: "completed", priority: "normal" },
  ]);
});

describe("readying a new engine for its first prompt", () => {
  it.each([
    ["answers", () => [{ id: "bash" }], true],
    ["fails", failing, false],
  ])("asks once for the chosen model's tools and settles when the engine %s", async (_name, handler, ok) => {
    const engine = fakeEngine({ "GET /experimental/tool": handler });
    const qc = client();
    const query = engineWarmupQuery(connection, { providerID: "mock", modelID: "m1" });
    expect(await qc.fetchQuery(query)).toBe(ok);
    await qc.prefetchQuery(query);
    const asked = engine.seen.filter((r) => r.path === "/experimental/tool");
    expect(asked).toHaveLength(1);
    expect(Object.fromEntries(asked[0].query)).toMatchObject({ provider: "mock", model: "m1" });
  });
});
