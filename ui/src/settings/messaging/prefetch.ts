import type { SectionPrefetch } from "../context";

export const prefetchMessaging: SectionPrefetch = () => Promise.resolve();
