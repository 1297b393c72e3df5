// Cost of one streamed text delta in a long transcript: the cache update that replaces only the
// touched message and part, against cloning the whole list per event.
// Run: npx vitest bench --run src/session/events
import { QueryClient, QueryObserver } from "@tanstack/react-query";
import type { Message, Part } from "@opencode-ai/sdk/v2/client";
import { bench, describe } from "vitest";
import type { MessageWithParts } from "../contracts";
import { appendPartDelta } from "./messageCache";

const KEY = ["desktop", "messages", "w", "http://h", "/w", "s1", 120];

function transcript(count: number): MessageWithParts[] {
  return Array.from({ length: count }, (_, i) => {
    const id = `m${String(i).padStart(5, "0")}`;
    const role = i % 2 === 0 ? "user" : "assistant";
    const parts = Array.from({ length: 4 }, (_, j) => ({
      id: `p${j}`,
      messageID: id,
      sessionID: "s1",
      type: "text",
      text: "lorem ipsum dolor sit amet ".repeat(40),
    })) as Part[];
    return { info: { id, sessionID: "s1", role, time: { created: i } } as Message, parts };
  });
}

function cache(count: number) {
  const client = new QueryClient();
  client.setQueryData(KEY, transcript(count));
  // An observer stands in for the mounted message list.
  const unsubscribe = new QueryObserver(client, { queryKey: KEY, enabled: false }).subscribe(() => {});
  const last = `m${String(count - 1).padStart(5, "0")}`;
  return { client, last, unsubscribe };
}

for (const count of [120, 1200]) {
  describe(`one delta into ${count} messages`, () => {
    const touched = cache(count);
    bench("touched objects only", () => {
      touched.client.setQueryData<MessageWithParts[]>(KEY, (old) => appendPartDelta(old!, touched.last, "p3", "text", "word "));
    });
    const cloned = cache(count);
    bench("whole list cloned", () => {
      cloned.client.setQueryData<MessageWithParts[]>(KEY, (old) => {
        const next = structuredClone(old!);
        const part = next[next.length - 1].parts[3] as { text: string };
        part.text += "word ";
        return next;
      });
    });
  });
}
