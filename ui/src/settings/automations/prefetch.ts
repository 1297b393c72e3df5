import type { SectionPrefetch } from "../context";
import { prefetchScheduler } from "./queries";

// The section's code loads beside its data, so its rows can show as soon as the data is there.
export const prefetchAutomations: SectionPrefetch = (ctx, qc) => Promise.all([prefetchScheduler(ctx, qc), import("./AutomationsSection")]);
