// Placeholder; the data layer replaces it.
import type { ChatActions } from "../contracts";

export declare function useChatActions(): ChatActions;
