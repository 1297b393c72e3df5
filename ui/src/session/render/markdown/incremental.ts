// Incremental block lexing: a growing text re-lexes only from the start of its last block.
import { lexBlocks, type MarkdownBlock } from "./lexer";

export type BlockLexer = (src: string) => MarkdownBlock[];

export class IncrementalBlocks {
  private text = "";
  private blocks: MarkdownBlock[] = [];
  /** The blocks' sources add up to the text, so offsets into it are sound. */
  private exact = true;
  constructor(private readonly lex: BlockLexer = lexBlocks) {}

  /** Blocks of `text`; blocks before the last one keep their identity while the text only grows. */
  update(text: string): MarkdownBlock[] {
    if (text === this.text) return this.blocks;
    if (!this.text || !text.startsWith(this.text) || this.blocks.length === 0 || !this.exact) {
      this.text = text;
      this.blocks = this.lex(text);
      this.exact = covers(this.blocks, text.length);
      return this.blocks;
    }
    // The last block may change meaning as text arrives (a list or paragraph continues), and so may
    // the block before trailing blank lines; everything earlier is settled.
    let keep = this.blocks.length - 1;
    while (keep > 0 && isBlank(this.blocks[keep])) keep--;
    let offset = 0;
    for (let i = 0; i < keep; i++) offset += this.blocks[i].raw.length;
    const stable = this.blocks.slice(0, keep);
    this.text = text;
    const tail = this.lex(text.slice(offset));
    this.exact = covers(tail, text.length - offset);
    this.blocks = stable.concat(tail);
    return this.blocks;
  }
}

function isBlank(block: MarkdownBlock): boolean {
  return block.tokens !== null && block.raw.trim() === "";
}

function covers(blocks: MarkdownBlock[], length: number): boolean {
  let sum = 0;
  for (const b of blocks) sum += b.raw.length;
  return sum === length;
}
