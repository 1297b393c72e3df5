import type { SectionPrefetch } from "../context";

export const prefetchSkills: SectionPrefetch = () => Promise.resolve();
