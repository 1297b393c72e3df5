// Template sessions a workspace's server configuration may define under quillion.blueprint.
type Json = Record<string, unknown>;

export interface TemplateMessage {
  role: "user" | "assistant";
  text: string;
}

export interface TemplateSession {
  id: string;
  title: string;
  messages: TemplateMessage[];
  openOnFirstLoad: boolean;
}

export interface Starter {
  id: string;
  kind?: "prompt" | "session" | "action";
  title: string;
  description: string;
  prompt?: string;
  action?: "connect-openai";
}

export interface Blueprint {
  sessions: TemplateSession[];
  emptyState: { title: string; body: string; starters: Starter[] } | null;
  materialized: { hydratedAt: number | null; items: { sessionId: string; templateId: string }[] };
}

const obj = (v: unknown): Json => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Json) : {});
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const str = (v: unknown): string => (typeof v === "string" ? v.trim() : "");

export function parseBlueprint(config: unknown): Blueprint {
  const root = obj(config);
  const blueprint = obj(obj(root.quillion).blueprint ?? root.blueprint);
  const sessions = list(blueprint.sessions)
    .map((raw, i): TemplateSession => {
      const s = obj(raw);
      const messages = list(s.messages)
        .map((m): TemplateMessage => ({ role: obj(m).role === "user" ? "user" : "assistant", text: str(obj(m).text) }))
        .filter((m) => m.text);
      return { id: str(s.id) || `template-session-${i + 1}`, title: str(s.title), messages, openOnFirstLoad: s.openOnFirstLoad === true };
    })
    .filter((s) => s.title || s.messages.length > 0);

  const empty = blueprint.emptyState === undefined ? null : obj(blueprint.emptyState);
  const emptyState = empty
    ? {
        title: str(empty.title),
        body: str(empty.body),
        starters: list(empty.starters).map((raw, i): Starter => {
          const s = obj(raw);
          const base = { id: str(s.id) || `starter-${i + 1}`, title: str(s.title), description: str(s.description) };
          const kind = s.kind;
          if (kind !== undefined && kind !== "prompt" && kind !== "session" && kind !== "action") return base;
          return {
            ...base,
            kind,
            prompt: str(s.prompt) || undefined,
            action: s.action === "connect-openai" ? "connect-openai" : undefined,
          };
        }),
      }
    : null;

  const materialized = obj(obj(blueprint.materialized).sessions);
  return {
    sessions,
    emptyState,
    materialized: {
      hydratedAt: typeof materialized.hydratedAt === "number" ? materialized.hydratedAt : null,
      items: list(materialized.items)
        .map((raw) => ({ sessionId: str(obj(raw).sessionId), templateId: str(obj(raw).templateId) }))
        .filter((i) => i.sessionId && i.templateId),
    },
  };
}

export function readyCount(b: Blueprint): number {
  const ready = new Set(b.materialized.items.map((i) => i.templateId));
  return b.sessions.filter((s) => ready.has(s.id)).length;
}

export function prepareMessage(answer: { created: unknown[]; existing: unknown[] }): string {
  const created = answer.created.length;
  const existing = answer.existing.length;
  if (created > 0 && existing > 0) return `已准备 ${created} 个新的模板会话，并复用了 ${existing} 个。`;
  if (created > 0) return `已准备 ${created} 个模板会话。`;
  if (existing > 0) return `已打开 ${existing} 个现有模板会话。`;
  return "模板会话已就绪。";
}

/** The template a non-prompt starter opens: the one opened on first load, else the first with an id. */
export function starterTemplate(b: Blueprint): TemplateSession | null {
  return b.sessions.find((s) => s.openOnFirstLoad) ?? b.sessions.find((s) => s.id) ?? null;
}

export function needsFirstLoadPrepare(b: Blueprint): boolean {
  return b.sessions.some((s) => s.openOnFirstLoad) && b.materialized.hydratedAt === null;
}

export const BLUEPRINT_TEXT = {
  noScope: "当前工作区还没有绑定到 Lanterna 工作区作用域。",
  noPrompt: "这个模板没有定义提示词。",
  noWorkspace: "开始模板会话前请先选择工作区。",
  connectOpenai: "当前版本默认使用内置模型，无需单独连接模型服务。",
  cannotPrepare: "这个模板暂时无法准备。",
};
