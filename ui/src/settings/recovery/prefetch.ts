import type { SectionPrefetch } from "../context";

// Recovery works without a workspace and reads nothing ahead of time.
export const prefetchRecovery: SectionPrefetch = () => Promise.resolve();
