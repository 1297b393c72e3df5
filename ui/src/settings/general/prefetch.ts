import type { SectionPrefetch } from "../context";
import { engineConfigQuery, providerListQuery, serverConfigQuery } from "./queries";

// The model services are read with the rest, so the panel does not grow and push the form down once it arrives.
export const prefetchGeneral: SectionPrefetch = (ctx, qc) =>
  Promise.allSettled([
    qc.ensureQueryData(engineConfigQuery(ctx.connection)),
    qc.ensureQueryData(providerListQuery(ctx)),
    ctx.server ? qc.ensureQueryData(serverConfigQuery(ctx)) : null,
  ]);
