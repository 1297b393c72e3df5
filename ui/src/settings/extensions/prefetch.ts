import type { SectionPrefetch } from "../context";

export const prefetchExtensions: SectionPrefetch = () => Promise.resolve();
