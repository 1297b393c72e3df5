import type { SectionPrefetch } from "../context";

export const prefetchGeneral: SectionPrefetch = () => Promise.resolve();
