import type { SectionPrefetch } from "../context";
import { prefetchExtensionData } from "./queries";

// The section's code loads beside its data, so its rows can show as soon as the data is there.
export const prefetchExtensions: SectionPrefetch = (ctx, qc) =>
  Promise.all([prefetchExtensionData(ctx, qc), import("./ExtensionsSection")]);
