import { configQuery } from "../../session/api/queries";
import type { SectionPrefetch } from "../context";

export const prefetchAdvanced: SectionPrefetch = (ctx, qc) => qc.ensureQueryData(configQuery(ctx.connection));
