import type { SectionPrefetch } from "../context";
import { prefetchScheduler } from "./queries";

export const prefetchAutomations: SectionPrefetch = prefetchScheduler;
