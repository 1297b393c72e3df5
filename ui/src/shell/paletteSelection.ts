/**
 * The palette's highlighted row after a key: Arrow Down / Up move to the next enabled row and wrap;
 * -1 when nothing can be chosen.
 */
export function movePaletteSelection(current: number, enabled: readonly boolean[], direction: 1 | -1): number {
  const n = enabled.length;
  if (!enabled.some(Boolean)) return -1;
  let i = current < 0 || current >= n ? (direction === 1 ? -1 : n) : current;
  for (let step = 0; step < n; step++) {
    i = (((i + direction) % n) + n) % n;
    if (enabled[i]) return i;
  }
  return -1;
}

/** The row a fresh list starts on: its first enabled one. */
export function firstEnabled(enabled: readonly boolean[]): number {
  return enabled.indexOf(true);
}
