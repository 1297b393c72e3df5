import type { SectionPrefetch } from "../context";
import { prefetchSkillLists } from "./queries";

// The section's code loads beside its data, so its rows can show as soon as the data is there.
export const prefetchSkills: SectionPrefetch = (ctx, qc) => Promise.all([prefetchSkillLists(ctx, qc), import("./SkillsSection")]);
