import type { SectionPrefetch } from "../context";
import { prefetchSkillLists } from "./queries";

export const prefetchSkills: SectionPrefetch = prefetchSkillLists;
