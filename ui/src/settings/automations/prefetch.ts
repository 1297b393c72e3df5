import type { SectionPrefetch } from "../context";

export const prefetchAutomations: SectionPrefetch = () => Promise.resolve();
