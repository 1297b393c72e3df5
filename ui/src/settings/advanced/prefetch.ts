import type { SectionPrefetch } from "../context";

export const prefetchAdvanced: SectionPrefetch = () => Promise.resolve();
