import { useQuery } from "@tanstack/react-query";
import { useMemo } from "react";
import { useInterface } from "../../core/store/appStore";
import type { EngineConnection } from "../../engine/connection";
import { NO_CONNECTION } from "../../workbench/routes";
import { chooseRequest, modelRefText } from "../api/model";
import { agentsQuery, commandsQuery, configQuery, engineWarmupQuery, filesQuery, modelsQuery, providersQuery } from "../api/queries";
import { mentionItems, orderedItems, slashItems, type PickerItem } from "./items";
import { findModel, reasoningOptions } from "./models";
import type { Trigger } from "./triggers";

/** The session's controls and what the engine offers for them: agents, models, commands, files. */
export function useComposerOptions(
  connection: EngineConnection | null,
  sessionId: string | null,
  trigger: Trigger | null,
  recent: string[],
) {
  const controls = useInterface((s) =>
    sessionId ? (s.composer.sessionControls[sessionId] ?? s.composer.draftControls) : s.composer.draftControls,
  );
  const c = connection ?? NO_CONNECTION;
  const agents = useQuery({ ...agentsQuery(c), enabled: connection !== null });
  const commands = useQuery({ ...commandsQuery(c), enabled: connection !== null });
  const models = useQuery({ ...modelsQuery(c), enabled: connection !== null });
  const providers = useQuery({ ...providersQuery(c), enabled: connection !== null });
  const config = useQuery({ ...configQuery(c), enabled: connection !== null });
  const mentioning = trigger?.kind === "mention";
  const fileQuery = mentioning ? trigger.query : "";
  const files = useQuery({ ...filesQuery(c, fileQuery), enabled: connection !== null && mentioning });

  const modelList = useMemo(() => models.data ?? [], [models.data]);
  // Without a choice the request falls back to the engine's configured or default model; show that one.
  const fallbackRef = useMemo(() => {
    if (!providers.data) return null;
    const chosen = chooseRequest({
      controls: {},
      config: config.data ?? null,
      providers: providers.data,
      agents: [],
      remembered: [],
    }).model;
    return chosen ? modelRefText(chosen) : null;
  }, [providers.data, config.data]);
  const model = findModel(modelList, controls.modelRef ?? fallbackRef) ?? modelList[0] ?? null;
  useQuery({
    ...engineWarmupQuery(c, model ?? { providerID: "", modelID: "" }),
    enabled: connection !== null && model !== null,
  });
  const primaryAgents = (agents.data ?? []).filter((a) => a.mode !== "subagent" && !a.hidden);

  const items: PickerItem[] = useMemo(() => {
    if (!trigger) return [];
    if (trigger.kind === "slash") return orderedItems(slashItems(commands.data ?? [], trigger.query));
    return orderedItems(mentionItems({ agents: agents.data ?? [], recent, workspaceFiles: files.data ?? [], query: trigger.query }));
  }, [trigger, commands.data, agents.data, recent, files.data]);

  return {
    controls,
    model,
    modelList,
    reasoning: reasoningOptions(model),
    primaryAgents,
    items,
    agentsPending: agents.isPending,
    modelsPending: models.isPending,
    providersPending: providers.isPending,
  };
}
