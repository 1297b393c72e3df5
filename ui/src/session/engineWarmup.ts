import { useQuery } from "@tanstack/react-query";
import type { EngineConnection } from "../engine/connection";
import { NO_CONNECTION } from "../workbench/routes";
import { chooseRequest } from "./api/model";
import { configQuery, engineWarmupQuery, providersQuery } from "./api/queries";

/**
 * Readies the workspace's engine for its first prompt as soon as it is connected, with the model a send
 * would use when nothing is chosen; the composer readies a model chosen there itself.
 */
export function useEngineWarmup(connection: EngineConnection | null) {
  const c = connection ?? NO_CONNECTION;
  const providers = useQuery({ ...providersQuery(c), enabled: connection !== null });
  const config = useQuery({ ...configQuery(c), enabled: connection !== null });
  const model = providers.data
    ? chooseRequest({ controls: {}, config: config.data ?? null, providers: providers.data, agents: [], remembered: [] }).model
    : null;
  useQuery({
    ...engineWarmupQuery(c, model ?? { providerID: "", modelID: "" }),
    enabled: connection !== null && model !== null && !config.isPending,
  });
}
