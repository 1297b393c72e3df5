import { describe, expect, it } from "vitest";
import { normalizeSettingsSection } from "./sections";

describe("settings section names", () => {
  it.each([
    ["general", "general"],
    ["extensions", "extensions"],
    ["recovery", "recovery"],
    [" Appearance ", "general"],
    ["identities", "messaging"],
    ["config", "advanced"],
    ["mcp", "extensions"],
    ["PLUGINS", "extensions"],
    ["agents", "general"],
    ["commands", "general"],
    ["model", "general"],
    ["unknown", "general"],
    ["", "general"],
  ])("%j -> %s", (raw, expected) => {
    expect(normalizeSettingsSection(raw)).toBe(expected);
  });
});
