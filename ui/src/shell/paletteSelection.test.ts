import { describe, expect, it } from "vitest";
import { firstEnabled, movePaletteSelection } from "./paletteSelection";

describe("palette selection", () => {
  const rows = [true, false, true, true];
  it.each([
    ["down from the first enabled row skips a disabled one", 0, 1, 2],
    ["down from the last row wraps to the first", 3, 1, 0],
    ["up from the first row wraps to the last", 0, -1, 3],
    ["up skips a disabled row", 2, -1, 0],
    ["down with nothing highlighted starts at the top", -1, 1, 0],
    ["up with nothing highlighted starts at the bottom", -1, -1, 3],
    ["an index left over from a longer list starts again", 9, 1, 0],
  ] as const)("%s", (_name, current, direction, expected) => {
    expect(movePaletteSelection(current, rows, direction)).toBe(expected);
  });

  it("has nothing to highlight when every row is disabled or the list is empty", () => {
    expect(movePaletteSelection(0, [false, false], 1)).toBe(-1);
    expect(movePaletteSelection(0, [], -1)).toBe(-1);
    expect(firstEnabled([false, false])).toBe(-1);
    expect(firstEnabled([false, true])).toBe(1);
  });
});
