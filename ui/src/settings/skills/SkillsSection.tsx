import { useMemo, useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { adminClient } from "../../account/runtime";
import { skillsQuery } from "../../session/api/queries";
import type { SectionProps, SettingsContext } from "../context";
import { TabBar } from "../TabBar";
import { settingsToast, useAreaErrorToast } from "../toasts";
import { ConfirmDialog } from "../../shell/components/ConfirmDialog";
import { VirtualRows, useSignedIn } from "../automations/parts";
import { SkillEditor, type EditorTarget } from "./SkillEditor";
import { marketQuery, serverSkillsQuery, skillsChanged } from "./queries";
import {
  BROWSE_ONLY,
  MARKET_SIGN_IN,
  SKILL_CREATOR_DESCRIPTION,
  SKILL_CREATOR_NAME,
  SKILL_CREATOR_TEXT,
  installMarketSkill,
  installedText,
  marketItems,
  otherScope,
  scopeLabel,
  splitSkills,
  type MarketItem,
  type SkillItem,
  type SkillScope,
} from "./skills";

type Tab = SkillScope | "market";
const TABS: [Tab, string][] = [
  ["project", "工作区"],
  ["global", "全局"],
  ["market", "市场"],
];

function writable(ctx: SettingsContext) {
  if (!ctx.server || !ctx.scope) throw new Error(BROWSE_ONLY);
  return { server: ctx.server, id: ctx.scope.workspaceId };
}

export default function SkillsSection({ ctx }: SectionProps) {
  const [tab, setTab] = useState<Tab>("project");
  const [editing, setEditing] = useState<EditorTarget | null>(null);
  const [deleting, setDeleting] = useState<SkillItem | null>(null);
  const qc = useQueryClient();
  const fail = useAreaErrorToast("技能");
  const canWrite = !!ctx.server && !!ctx.scope;
  const server = useQuery(serverSkillsQuery(ctx));
  const engine = useQuery({ ...skillsQuery(ctx.connection), enabled: !canWrite });
  const lists = useMemo(() => {
    if (canWrite) return splitSkills(server.data ?? []);
    // Without a server only the engine's own list is known, and it cannot be changed here.
    const items = (engine.data ?? []).map((s) => ({ name: s.name, description: s.description, path: "", scope: "project" }));
    return splitSkills(items);
  }, [canWrite, server.data, engine.data]);

  const sync = useMutation({
    mutationFn: async (skill: SkillItem) => {
      const { server: client, id } = writable(ctx);
      const answer = await client.getSkill(id, skill.name, { scope: skill.scope, includeGlobal: skill.scope === "global" });
      const to = otherScope(skill.scope);
      await client.saveSkill(id, { name: skill.name, content: typeof answer.content === "string" ? answer.content : "", scope: to });
      return to;
    },
    onSuccess: async (to, skill) => {
      settingsToast.success(`已同步 ${skill.name} 到${scopeLabel(to)}。`);
      await skillsChanged(ctx, qc, { name: skill.name, scope: to, action: "updated", description: skill.description });
    },
    onError: fail,
  });
  const remove = useMutation({
    mutationFn: (skill: SkillItem) => {
      const { server: client, id } = writable(ctx);
      return client.deleteSkill(id, skill.name, skill.scope);
    },
    onSuccess: async (_a, skill) => {
      setDeleting(null);
      settingsToast.success(`已删除技能 ${skill.name}。`);
      await skillsChanged(ctx, qc, { name: skill.name, scope: skill.scope, action: "removed" });
    },
    onError: fail,
  });
  const creator = useMutation({
    mutationFn: () => {
      const { server: client, id } = writable(ctx);
      return client.saveSkill(id, { name: SKILL_CREATOR_NAME, content: SKILL_CREATOR_TEXT, description: SKILL_CREATOR_DESCRIPTION });
    },
    onSuccess: async () => {
      settingsToast.success(`已保存 skill ${SKILL_CREATOR_NAME}。`);
      const action = lists.project.some((s) => s.name === SKILL_CREATOR_NAME) ? "updated" : "added";
      await skillsChanged(ctx, qc, { name: SKILL_CREATOR_NAME, scope: "project", action, description: SKILL_CREATOR_DESCRIPTION });
    },
    onError: fail,
  });

  const list = tab === "market" ? [] : lists[tab];
  return (
    <section data-section="skills" className="flex flex-col gap-4">
      <div className="flex items-center gap-2">
        <TabBar tabs={TABS} value={tab} onChange={setTab} />
        <div className="flex-1" />
        {tab !== "market" ? (
          <>
            <button type="button" className="btn" disabled={!canWrite || creator.isPending} onClick={() => creator.mutate()}>
              安装 skill-creator
            </button>
            <button type="button" className="btn btn-primary" disabled={!canWrite} onClick={() => setEditing({ scope: tab, name: null })}>
              新建技能
            </button>
          </>
        ) : null}
      </div>
      {!canWrite ? <p className="text-sm text-[var(--muted)]">{BROWSE_ONLY}</p> : null}
      {server.isError ? <p className="text-sm text-red-600">无法读取技能列表：{server.error.message}</p> : null}

      {tab === "market" ? (
        <Market ctx={ctx} installed={lists.project} />
      ) : list.length === 0 && (server.isSuccess || engine.isSuccess) ? (
        <p className="text-sm text-[var(--muted)]">
          {tab === "global" ? "还没有全局技能。" : "这个工作区还没有技能。新建一个，或从市场安装。"}
        </p>
      ) : (
        <VirtualRows
          label={tab === "global" ? "全局技能" : "工作区技能"}
          items={list}
          estimate={60}
          rowKey={(s) => `${s.scope}:${s.name}`}
          render={(skill) => (
            <div className="flex items-center gap-3 border-b border-[var(--border)] py-2" data-skill={skill.name}>
              <div className="min-w-0 flex-1">
                <div className="truncate text-sm font-medium">{skill.name}</div>
                <div className="truncate text-xs text-[var(--muted)]">{skill.description ?? ""}</div>
              </div>
              <button
                type="button"
                className="icon-btn"
                disabled={!canWrite}
                onClick={() => setEditing({ scope: skill.scope, name: skill.name })}
              >
                打开
              </button>
              <button type="button" className="icon-btn" disabled={!canWrite || sync.isPending} onClick={() => sync.mutate(skill)}>
                同步到{scopeLabel(otherScope(skill.scope))}
              </button>
              <button
                type="button"
                className="icon-btn text-red-600"
                disabled={!canWrite}
                aria-label={`删除 ${skill.name}`}
                onClick={() => setDeleting(skill)}
              >
                删除
              </button>
            </div>
          )}
        />
      )}

      {editing ? <SkillEditor ctx={ctx} target={editing} onClose={() => setEditing(null)} /> : null}
      {deleting ? (
        <ConfirmDialog
          title="删除技能"
          description={`从${scopeLabel(deleting.scope)}删除 ${deleting.name}。此操作无法撤销。`}
          confirmLabel="删除"
          busy={remove.isPending}
          onConfirm={() => remove.mutate(deleting)}
          onClose={() => setDeleting(null)}
        />
      ) : null}
    </section>
  );
}

function Market({ ctx, installed }: { ctx: SettingsContext; installed: SkillItem[] }) {
  const signedIn = useSignedIn();
  const market = useQuery(marketQuery(signedIn));
  const items = useMemo(() => marketItems(market.data ?? []), [market.data]);
  const [counts, setCounts] = useState<Record<string, number>>({});
  const [viewing, setViewing] = useState<MarketItem | null>(null);
  const qc = useQueryClient();
  const fail = useAreaErrorToast("Skill 市场");
  const canWrite = !!ctx.server && !!ctx.scope;

  const install = useMutation({
    mutationFn: async (item: MarketItem) => {
      const { server, id } = writable(ctx);
      const admin = adminClient();
      const was = installed.some((s) => s.name === (item.slug || item.name));
      const name = await installMarketSkill(item, {
        files: (skill) => admin.skillFiles(skill),
        save: (bundle) => server.saveSkillBundle(id, bundle),
        record: async (skill) => {
          await admin.recordInstall(skill);
        },
      });
      return { name, was };
    },
    onSuccess: async ({ name, was }, item) => {
      settingsToast.success(installedText(name, was));
      // The list does not carry counts; this install is one more than it knew.
      setCounts((c) => ({ ...c, [item.id]: (c[item.id] ?? item.installs ?? 0) + 1 }));
      await skillsChanged(ctx, qc, { name, scope: "project", action: was ? "updated" : "added" });
    },
    onError: fail,
  });

  if (!signedIn) return <p className="text-sm text-[var(--muted)]">{MARKET_SIGN_IN}</p>;
  if (market.isPending) return <p className="text-sm text-[var(--muted)]">正在读取 Skill 市场…</p>;
  if (market.isError) return <p className="text-sm text-red-600">{market.error.message}</p>;
  if (items.length === 0) return <p className="text-sm text-[var(--muted)]">Skill 市场暂无内容。</p>;
  return (
    <>
      <VirtualRows
        label="Skill 市场"
        items={items}
        estimate={60}
        rowKey={(m) => m.id}
        render={(item) => {
          const count = counts[item.id] ?? item.installs;
          const has = installed.some((s) => s.name === (item.slug || item.name));
          return (
            <div className="flex items-center gap-3 border-b border-[var(--border)] py-2" data-market-skill={item.slug}>
              <div className="min-w-0 flex-1">
                <div className="truncate text-sm font-medium">{item.name}</div>
                <div className="truncate text-xs text-[var(--muted)]">
                  {count !== null ? `${count} 次安装 · ` : ""}
                  {item.description}
                </div>
              </div>
              <button type="button" className="icon-btn" onClick={() => setViewing(item)}>
                查看
              </button>
              <button type="button" className="btn" disabled={!canWrite || install.isPending} onClick={() => install.mutate(item)}>
                {has ? "更新" : "安装"}
              </button>
            </div>
          );
        }}
      />
      {viewing ? (
        <SkillEditor ctx={ctx} target={{ scope: "project", name: viewing.name, market: viewing.id }} onClose={() => setViewing(null)} />
      ) : null}
    </>
  );
}
