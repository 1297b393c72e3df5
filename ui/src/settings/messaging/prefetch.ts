import type { SectionPrefetch } from "../context";
import { bindingsQuery, identitiesQuery, messagingConfigQuery, messagingHealthQuery, PLATFORMS } from "./queries";

export const prefetchMessaging: SectionPrefetch = async (ctx, qc) => {
  if (!ctx.server || !ctx.scope) return;
  const t = { server: ctx.server, scope: ctx.scope };
  await Promise.allSettled([
    qc.ensureQueryData(messagingConfigQuery(t)),
    qc.ensureQueryData(messagingHealthQuery(t)),
    qc.ensureQueryData(bindingsQuery(t)),
    ...PLATFORMS.map((p) => qc.ensureQueryData(identitiesQuery(t, p))),
  ]);
};
