import type { SectionPrefetch } from "../context";
import { engineConfigQuery, serverConfigQuery } from "./queries";

export const prefetchGeneral: SectionPrefetch = (ctx, qc) =>
  Promise.allSettled([
    qc.ensureQueryData(engineConfigQuery(ctx.connection)),
    ctx.server ? qc.ensureQueryData(serverConfigQuery(ctx)) : null,
  ]);
