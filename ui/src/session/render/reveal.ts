// Smooth streaming reveal: text that arrives in bursts is shown a few words per animation frame.

const CJK = /[\u3040-\u30ff\u3400-\u4dbf\u4e00-\u9fff\uac00-\ud7af\uf900-\ufaff]/;

export function isCjkText(text: string): boolean {
  return CJK.test(text);
}

function cjkLocale(text: string): string {
  if (/[\u3040-\u30ff]/.test(text)) return "ja";
  if (/[\uac00-\ud7af]/.test(text)) return "ko";
  return "zh";
}

type SegmenterCtor = new (
  locale: string,
  options: { granularity: "word" },
) => {
  segment(text: string): Iterable<{ segment: string }>;
};

function platformSegmenter(): SegmenterCtor | null {
  const ctor = (Intl as unknown as { Segmenter?: SegmenterCtor }).Segmenter;
  return typeof ctor === "function" ? ctor : null;
}

type Segmenter = InstanceType<SegmenterCtor>;
// Made once per locale: building a segmenter costs more than segmenting one frame's slice.
const segmenters = new WeakMap<SegmenterCtor, Map<string, Segmenter>>();

function segmenterFor(ctor: SegmenterCtor, locale: string): Segmenter {
  let byLocale = segmenters.get(ctor);
  if (!byLocale) segmenters.set(ctor, (byLocale = new Map<string, Segmenter>()));
  let made = byLocale.get(locale);
  if (!made) byLocale.set(locale, (made = new ctor(locale, { granularity: "word" })));
  return made;
}

/** Word segments of the text: the platform's segmenter when there is one, else characters for CJK, else words. */
export function segmentText(text: string, segmenter: SegmenterCtor | null = platformSegmenter()): string[] {
  if (!text) return [];
  const cjk = isCjkText(text);
  if (segmenter) {
    const out: string[] = [];
    for (const s of segmenterFor(segmenter, cjk ? cjkLocale(text) : "en").segment(text)) out.push(s.segment);
    return out;
  }
  if (cjk) return Array.from(text);
  return text.match(/\s*\S+\s*|\s+/g) ?? [text];
}

const THRESHOLDS = [0, 70, 140, 220, 320];
const CJK_LIMITS: [number, number][] = [
  [1, 4],
  [2, 6],
  [3, 8],
  [4, 10],
  [5, 12],
];
const OTHER_LIMITS: [number, number][] = [
  [2, 18],
  [3, 30],
  [4, 42],
  [5, 54],
  [6, 72],
];

/** Maximum segments and characters per frame for a buffer that has waited `waitedMs`. */
export function sliceLimits(waitedMs: number, cjk: boolean): { segments: number; chars: number } {
  let level = 0;
  for (let i = 0; i < THRESHOLDS.length; i++) if (waitedMs >= THRESHOLDS[i]) level = i;
  const [segments, chars] = (cjk ? CJK_LIMITS : OTHER_LIMITS)[level];
  return { segments, chars };
}

/** How many characters of the buffer one frame reveals. */
export function sliceLength(buffer: string, waitedMs: number, segmenter?: SegmenterCtor | null): number {
  if (!buffer) return 0;
  const cjk = isCjkText(buffer);
  const { segments, chars } = sliceLimits(waitedMs, cjk);
  // Only the head of the buffer can be revealed this frame; segmenting all of it would cost O(buffer).
  const head = buffer.slice(0, chars * 2 + 16);
  const segs = segmentText(head, segmenter === undefined ? platformSegmenter() : segmenter);
  let taken = 0;
  let length = 0;
  for (const seg of segs) {
    if (taken >= segments || length + seg.length > chars) break;
    taken++;
    length += seg.length;
  }
  if (taken === 0) length = Math.min(chars, segs[0]?.length ?? chars);
  return Math.max(1, length);
}

/** Appended pieces up to this many characters show at once when nothing is buffered. */
export const INSTANT_PIECE = 24;

export interface RevealState {
  key: string;
  /** All text received so far. */
  target: string;
  /** Characters of `target` shown. */
  shown: number;
  /** When the buffer last went from empty to non-empty. */
  bufferedSince: number;
}

/** Takes in new text for a block; returns the next state. */
export function receiveText(
  prev: RevealState | null,
  key: string,
  text: string,
  streaming: boolean,
  now: number,
  segmenter?: SegmenterCtor | null,
): RevealState {
  const all = { key, target: text, shown: text.length, bufferedSince: now };
  if (!prev || prev.key !== key || !streaming) return all;
  if (!text.startsWith(prev.target.slice(0, prev.shown))) return all;
  const buffered = prev.shown < prev.target.length && text.startsWith(prev.target);
  const appended = text.length - prev.target.length;
  if (!buffered && appended <= INSTANT_PIECE) return all;
  const bufferedSince = buffered ? prev.bufferedSince : now;
  // The block's first words show with the render that brought them; only what follows waits for frames.
  const shown = prev.shown > 0 ? Math.min(prev.shown, text.length) : sliceLength(text, now - bufferedSince, segmenter);
  return { key, target: text, shown, bufferedSince };
}

/** Reveals one frame's slice. */
export function revealFrame(state: RevealState, now: number, segmenter?: SegmenterCtor | null): RevealState {
  if (state.shown >= state.target.length) return state;
  const step = sliceLength(state.target.slice(state.shown), now - state.bufferedSince, segmenter);
  return { ...state, shown: Math.min(state.target.length, state.shown + step) };
}
