import { describe, expect, it, vi } from "vitest";
import {
  NEW_SKILL_TEXT,
  SKILL_CREATOR_DESCRIPTION,
  SKILL_CREATOR_TEXT,
  installMarketSkill,
  installedText,
  marketItems,
  splitSkills,
  withFrontMatterName,
  type MarketItem,
} from "./skills";

describe("skill lists by scope", () => {
  it("splits, sorts and drops nameless entries", () => {
    const lists = splitSkills([
      { name: "zeta", scope: "project", path: "/w/.opencode/skills/zeta" },
      { name: "alpha", scope: "global", description: "shared" },
      { name: "beta" },
      { name: "  ", scope: "project" },
      "not an object",
    ]);
    expect(lists.project.map((s) => s.name)).toEqual(["beta", "zeta"]);
    expect(lists.global).toEqual([{ name: "alpha", description: "shared", path: "", scope: "global" }]);
  });
});

describe("front matter name of a new skill", () => {
  const cases: [string, string, string][] = [
    ["fills the starting text", NEW_SKILL_TEXT + "body", "---\nname: notes\ndescription: \n---\n\nbody"],
    ["adds a missing name line", "---\ndescription: d\n---\nbody", "---\nname: notes\ndescription: d\n---\nbody"],
    ["keeps a typed name", "---\nname: other\n---\nbody", "---\nname: other\n---\nbody"],
    ["adds front matter to plain text", "just text", "---\nname: notes\n---\n\njust text"],
  ];
  it.each(cases)("%s", (_name, text, saved) => {
    expect(withFrontMatterName(text, "notes")).toBe(saved);
  });
});

it("skill-creator carries the fixed description in its front matter", () => {
  expect(SKILL_CREATOR_TEXT.startsWith(`---\nname: skill-creator\ndescription: ${SKILL_CREATOR_DESCRIPTION}\n---\n`)).toBe(true);
});

describe("market", () => {
  it("reads items with their slug, id and install count", () => {
    expect(marketItems([{ id: "a", slug: "a-slug", name: "A", installs: 3 }, { slug: "b" }, {}])).toEqual([
      { id: "a", slug: "a-slug", name: "A", description: "", installs: 3 },
      { id: "b", slug: "b", name: "b", description: "", installs: null },
    ]);
  });

  const item: MarketItem = { id: "id-1", slug: "item-slug", name: "Item", description: "", installs: null };
  const files = [{ path: "SKILL.md", content: "---\nname: x\n---\n" }];

  it("saves the bundle named by the answer's slug with replace, then records the install", async () => {
    const save = vi.fn(async () => ({}));
    const record = vi.fn(async () => {});
    const name = await installMarketSkill(item, { files: async () => ({ slug: "answer-slug", files }), save, record });
    expect(name).toBe("answer-slug");
    expect(save).toHaveBeenCalledWith({ name: "answer-slug", files, replace: true });
    expect(record).toHaveBeenCalledWith("id-1");
  });

  it("falls back to the item's slug and survives a failed install record", async () => {
    const log = vi.fn();
    const name = await installMarketSkill(item, {
      files: async () => ({ files }),
      save: async () => ({}),
      record: async () => {
        throw new Error("down");
      },
      log,
    });
    expect(name).toBe("item-slug");
    expect(log).toHaveBeenCalledOnce();
  });

  it("refuses a skill without files and saves nothing", async () => {
    const save = vi.fn(async () => ({}));
    await expect(installMarketSkill(item, { files: async () => ({ slug: "s", files: [] }), save, record: async () => {} })).rejects.toThrow(
      "Skill s does not include installable files.",
    );
    expect(save).not.toHaveBeenCalled();
  });

  it.each([
    [false, "已安装技能 x。"],
    [true, "已更新技能 x 到工作区。"],
  ])("install text when installed before: %s", (was, text) => {
    expect(installedText("x", was)).toBe(text);
  });
});
