// Streaming a long reply in small deltas: incremental block lexing against re-lexing the whole text.
// Run: npx vitest bench --run src/session/render/markdown
import { bench, describe } from "vitest";
import { IncrementalBlocks } from "./incremental";
import { lexBlocks } from "./lexer";

const paragraph = "Some **bold** text with `code`, a [link](https://example.com) and more words to read. ";
let reply = "";
for (let i = 0; reply.length < 20_000; i++) {
  reply += i % 5 === 4 ? "```ts\nconst value = compute(1, 2);\n```\n\n" : `${paragraph.repeat(3)}\n\n`;
}
const deltas: string[] = [];
for (let end = 40; end < reply.length; end += 40) deltas.push(reply.slice(0, end));

describe("stream a 20 KB reply in 40-character deltas", () => {
  bench("incremental (re-lex from the last block)", () => {
    const blocks = new IncrementalBlocks();
    for (const text of deltas) blocks.update(text);
  });
  bench("full re-lex per delta", () => {
    for (const text of deltas) lexBlocks(text);
  });
});
