import type { SectionPrefetch } from "../context";
import { prefetchExtensionData } from "./queries";

export const prefetchExtensions: SectionPrefetch = prefetchExtensionData;
