// Placeholder signatures; the data layer fills them in.
import type { EngineConnection } from "../../engine/connection";
import type { Agent, ComposerCommand, ModelOption, PendingPermission, PendingQuestion, TodoItem } from "../contracts";

export declare function permissionsQuery(c: EngineConnection): import("@tanstack/react-query").UseQueryOptions<PendingPermission[]>;
export declare function questionsQuery(c: EngineConnection): import("@tanstack/react-query").UseQueryOptions<PendingQuestion[]>;
export declare function todosQuery(c: EngineConnection, sessionId: string): import("@tanstack/react-query").UseQueryOptions<TodoItem[]>;
export declare function agentsQuery(c: EngineConnection): import("@tanstack/react-query").UseQueryOptions<Agent[]>;
export declare function commandsQuery(c: EngineConnection): import("@tanstack/react-query").UseQueryOptions<ComposerCommand[]>;
export declare function modelsQuery(c: EngineConnection): import("@tanstack/react-query").UseQueryOptions<ModelOption[]>;
export declare function filesQuery(c: EngineConnection, query: string): import("@tanstack/react-query").UseQueryOptions<string[]>;
