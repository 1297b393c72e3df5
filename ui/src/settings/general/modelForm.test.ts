import { describe, expect, it } from "vitest";
import { configPatch, formValues, NOT_A_COUNT, validateForm } from "./modelForm";

const empty = formValues({});

describe("model form values", () => {
  it("shows defaults for a configuration without the members", () => {
    expect(empty).toMatchObject({ model: "", auto: true, prune: true, tail_turns: "", max_lines: "" });
  });

  it("reads the stored members", () => {
    const v = formValues({ model: "a/b", compaction: { auto: false, tail_turns: 4 }, tool_output: { max_bytes: 1024 } });
    expect(v).toMatchObject({ model: "a/b", auto: false, prune: true, tail_turns: "4", max_bytes: "1024" });
  });
});

describe("number validation", () => {
  it.each([
    ["", undefined],
    ["0", undefined],
    ["2000", undefined],
    ["-1", NOT_A_COUNT],
    ["1.5", NOT_A_COUNT],
    ["1e3", NOT_A_COUNT],
    ["abc", NOT_A_COUNT],
    ["99999999999999999999", NOT_A_COUNT],
  ])("%j", (typed, error) => {
    expect(validateForm({ ...empty, reserved: typed }).reserved).toBe(error);
  });
});

describe("the saved configuration", () => {
  it("keeps unrelated members, sets the form's, omits empty text and empty groups", () => {
    const stored = { $schema: "x", provider: { p: {} }, compaction: { other: 1 }, small_model: "old/m" };
    const patch = configPatch(stored, { ...empty, model: " p/m ", tail_turns: "3" });
    expect(patch).toEqual({
      $schema: "x",
      provider: { p: {} },
      model: "p/m",
      small_model: null,
      default_agent: null,
      compaction: { other: 1, auto: null, prune: null, tail_turns: 3, preserve_recent_tokens: null, reserved: null },
      tool_output: null,
    });
  });

  it("turning compaction off is stored; a group left with nothing is removed", () => {
    const patch = configPatch({ compaction: { tail_turns: 2 } }, { ...empty, auto: false });
    expect(patch.compaction).toEqual({ auto: false, prune: null, tail_turns: null, preserve_recent_tokens: null, reserved: null });
    expect(configPatch({ compaction: { tail_turns: 2 } }, empty).compaction).toBeNull();
  });

  it("does not change the stored object it was given", () => {
    const stored = { compaction: { tail_turns: 2 } };
    configPatch(stored, empty);
    expect(stored).toEqual({ compaction: { tail_turns: 2 } });
  });
});
