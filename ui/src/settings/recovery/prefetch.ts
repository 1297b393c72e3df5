import type { SectionPrefetch } from "../context";

export const prefetchRecovery: SectionPrefetch = () => Promise.resolve();
