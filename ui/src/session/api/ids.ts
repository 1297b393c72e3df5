const ALPHABET = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

export interface IdSource {
  now: () => number;
  randomBytes: (count: number) => Uint8Array;
}

function platformRandom(count: number): Uint8Array {
  const bytes = new Uint8Array(count);
  if (globalThis.crypto?.getRandomValues) return globalThis.crypto.getRandomValues(bytes);
  for (let i = 0; i < count; i++) bytes[i] = Math.floor(Math.random() * 256);
  return bytes;
}

/**
 * Makes message ids the engine accepts and orders after earlier ones: "msg_", 12 hex digits of
 * time × 4096 + a per-millisecond counter, then 14 random base-62 characters.
 */
export function messageIdMaker(source: IdSource = { now: Date.now, randomBytes: platformRandom }) {
  let lastMs = -1;
  let counter = 0;
  return (): string => {
    const ms = source.now();
    if (ms !== lastMs) {
      lastMs = ms;
      counter = 0;
    }
    counter += 1;
    const stamp = (BigInt(ms) * 4096n + BigInt(counter)).toString(16).padStart(12, "0").slice(-12);
    let tail = "";
    for (const byte of source.randomBytes(14)) tail += ALPHABET[byte % 62];
    return `msg_${stamp}${tail}`;
  };
}

export const newMessageId = messageIdMaker();
