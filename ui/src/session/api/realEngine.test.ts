// @vitest-environment node
// The send path against the real engine: `opencode serve` with Basic auth in its own HOME, on a project whose
// model is a scripted OpenAI-compatible stream on loopback. Skipped unless LANTERNA_TEST_ENGINE names the binary.
import fs from "node:fs";
import http from "node:http";
import type { AddressInfo } from "node:net";
import path from "node:path";
import { QueryClient } from "@tanstack/react-query";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { basicAuth, type EngineConnection } from "../../engine/connection";
import { messagesQuery } from "../../core/queries";
import { memoryKeyValue } from "../../core/storage";
import { createInterfaceStore } from "../../core/store/store";
import { startLoopbackProgram } from "../../testing/loopbackProgram";
import type { MessageWithParts } from "../contracts";
import { createChatActions } from "./chat";

const BIN = process.env.LANTERNA_TEST_ENGINE ?? "";
const REPLY = "Hello from the scripted model.";

/** Answers every chat completion with REPLY as a stream of chunks, and records the requests. */
function startModel(): Promise<{ server: http.Server; port: number; bodies: unknown[] }> {
  const bodies: unknown[] = [];
  const server = http.createServer((req, res) => {
    let raw = "";
    req.on("data", (c: Buffer) => (raw += c.toString("utf8")));
    req.on("end", () => {
      if (req.method !== "POST" || !req.url?.endsWith("/chat/completions")) {
        res.writeHead(404).end();
        return;
      }
      try {
        bodies.push(JSON.parse(raw));
      } catch {
        bodies.push(raw);
      }
      res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
      const chunk = (delta: object, finish: string | null = null) =>
        `data: ${JSON.stringify({
          id: "c1",
          object: "chat.completion.chunk",
          created: 1,
          model: "m1",
          choices: [{ index: 0, delta, finish_reason: finish }],
        })}\n\n`;
      res.write(chunk({ role: "assistant", content: "" }));
      for (const word of REPLY.split(/(?<= )/)) res.write(chunk({ content: word }));
      res.write(chunk({}, "stop"));
      res.end("data: [DONE]\n\n");
    });
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => resolve({ server, port: (server.address() as AddressInfo).port, bodies })),
  );
}

function startEngine(modelPort: number) {
  return startLoopbackProgram({ name: "the engine", bin: BIN, timeoutMs: 60_000 }, ({ dir }) => {
    const project = dir("project");
    fs.writeFileSync(
      path.join(project, "opencode.json"),
      JSON.stringify({
        provider: {
          mock: {
            npm: "@ai-sdk/openai-compatible",
            name: "Mock",
            options: { baseURL: `http://127.0.0.1:${modelPort}/v1`, apiKey: "x" },
            models: { m1: { name: "Mock 1" } },
          },
        },
        model: "mock/m1",
        small_model: "mock/m1",
      }),
    );
    return {
      args: ["serve", "--hostname", "127.0.0.1", "--port", "0"],
      cwd: project,
      env: { OPENCODE_SERVER_USERNAME: "u", OPENCODE_SERVER_PASSWORD: "p" },
      project,
    };
  });
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

describe.skipIf(!BIN)("sending through the real engine", () => {
  let model: Awaited<ReturnType<typeof startModel>>;
  let engine: Awaited<ReturnType<typeof startEngine>>;

  beforeAll(async () => {
    model = await startModel();
    engine = await startEngine(model.port);
  }, 90_000);

  afterAll(async () => {
    await engine?.stop();
    model?.server.close();
  }, 30_000);

  it("creates a session, sends a prompt and the assistant's text arrives", async () => {
    const connection: EngineConnection = {
      workspace: { id: "ws1", name: "project", path: engine.prepared.project, preset: "starter" },
      baseUrl: engine.baseUrl,
      directory: engine.prepared.project,
      auth: basicAuth("u", "p"),
    };
    const queryClient = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    const store = createInterfaceStore({ storage: memoryKeyValue(), desktop: false, macos: false });
    const errors: string[] = [];
    const opened: (string | null)[] = [];
    const actions = createChatActions({
      queryClient,
      store,
      storage: memoryKeyValue(),
      connection: () => connection,
      openSession: (id) => opened.push(id),
      openSessionId: () => null,
      setInterruptionBusy: () => {},
      toast: { error: (t) => errors.push(t), warning: (t) => errors.push(t), success: () => {} },
    });

    expect(await actions.send({ sessionId: null, text: "Say hello.", attachments: [], controls: {} })).toBe(true);
    expect(errors).toEqual([]);
    const sessionId = opened[0];
    expect(sessionId).toMatch(/^ses/);

    let messages: MessageWithParts[] = [];
    const deadline = Date.now() + 90_000;
    const assistantText = () =>
      messages
        .filter((m) => m.info.role === "assistant")
        .flatMap((m) => m.parts)
        .map((p) => (p.type === "text" ? p.text : ""))
        .join("");
    while (Date.now() < deadline) {
      messages = await queryClient.fetchQuery({ ...messagesQuery(connection, sessionId!), staleTime: 0 });
      if (assistantText().includes(REPLY)) break;
      await sleep(250);
    }
    expect(assistantText()).toContain(REPLY);
    const user = messages.find((m) => m.info.role === "user");
    expect(user?.parts.some((p) => p.type === "text" && p.text === "Say hello.")).toBe(true);
    // The system text reached the model with the prompt.
    expect(JSON.stringify(model.bodies)).toContain("use the question tool");
  }, 150_000);
});
