import { useMemo, useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { mcpQuery } from "../../session/api/queries";
import type { SectionProps, SettingsContext } from "../context";
import { TabBar } from "../TabBar";
import { settingsToast, useAreaErrorToast } from "../toasts";
import { ConfirmDialog } from "../../shell/components/ConfirmDialog";
import { Badge, VirtualRows, useSignedIn } from "../automations/parts";
import { clearMcpAuth, connectMcp, removeMcp, saveMcp } from "./actions";
import { McpDialog } from "./McpDialog";
import { mcpChanged, mcpListQuery, pluginsQuery, presetsQuery } from "./queries";
import {
  EMPTY_DRAFT,
  draftOfEntry,
  presetServerName,
  presetsOf,
  resolvePreset,
  type McpConfig,
  type McpDraft,
  type McpEntry,
  type Preset,
} from "./mcp";

type Tab = "workspace" | "global" | "market";
const TABS: [Tab, string][] = [
  ["workspace", "工作区"],
  ["global", "全局"],
  ["market", "市场"],
];

const STATUS_TEXT: Record<string, string> = {
  connected: "已连接",
  disabled: "已停用",
  failed: "连接失败",
  needs_auth: "需要登录",
  needs_client_registration: "需要注册客户端",
};

type Dialog = { draft: McpDraft; previous: McpConfig | null } | null;

export default function ExtensionsSection({ ctx }: SectionProps) {
  const [tab, setTab] = useState<Tab>("workspace");
  const [dialog, setDialog] = useState<Dialog>(null);
  const [removing, setRemoving] = useState<McpEntry | null>(null);
  const qc = useQueryClient();
  const fail = useAreaErrorToast("MCP");
  const lists = useQuery(mcpListQuery(ctx, qc));
  const status = useQuery(mcpQuery(ctx.connection));

  const connect = useMutation({
    mutationFn: ({ name, on }: { name: string; on: boolean }) => connectMcp(ctx, name, on),
    onError: fail,
    onSettled: () => mcpChanged(ctx, qc),
  });
  const remove = useMutation({
    mutationFn: (entry: McpEntry) => removeMcp(ctx, entry.name),
    onSuccess: (_a, entry) => {
      setRemoving(null);
      settingsToast.success(`已移除 MCP ${entry.name}。`);
    },
    onError: fail,
    onSettled: () => mcpChanged(ctx, qc),
  });
  const logout = useMutation({
    mutationFn: (entry: McpEntry) => clearMcpAuth(ctx, entry.name),
    onSuccess: (_a, entry) => settingsToast.success(`已清除 ${entry.name} 的认证。`),
    onError: fail,
    onSettled: () => mcpChanged(ctx, qc),
  });

  const list = tab === "market" ? [] : (lists.data?.[tab] ?? []);
  const overrides = useMemo(() => new Set((lists.data?.workspace ?? []).map((e) => e.name)), [lists.data]);

  return (
    <section data-section="extensions" className="flex flex-col gap-6">
      <div className="flex flex-col gap-3">
        <div className="flex items-center gap-2">
          <h3 className="text-sm font-semibold">MCP</h3>
          <TabBar tabs={TABS} value={tab} onChange={setTab} />
          <div className="flex-1" />
          <button type="button" className="btn btn-primary" onClick={() => setDialog({ draft: EMPTY_DRAFT, previous: null })}>
            添加 MCP
          </button>
        </div>
        {lists.isError ? <p className="text-sm text-red-600">无法读取 MCP 列表：{lists.error.message}</p> : null}
        {tab === "market" ? (
          <Market ctx={ctx} />
        ) : list.length === 0 && lists.isSuccess ? (
          <p className="text-sm text-[var(--muted)]">
            {tab === "global" ? "没有全局 MCP 服务。" : "这个工作区还没有 MCP 服务。添加一个，让 agent 连接更多工具。"}
          </p>
        ) : (
          <VirtualRows
            label={tab === "global" ? "全局 MCP" : "工作区 MCP"}
            items={list}
            estimate={60}
            rowKey={(e) => e.name}
            render={(entry) => {
              const state = status.data?.[entry.name]?.status;
              const connected = state === "connected";
              return (
                <div className="flex items-center gap-3 border-b border-[var(--border)] py-2" data-mcp={entry.name}>
                  <div className="min-w-0 flex-1">
                    <div className="flex items-center gap-2">
                      <span className="truncate text-sm font-medium">{entry.name}</span>
                      <Badge tone={connected ? "ok" : state === "failed" ? "bad" : "muted"}>
                        {state ? (STATUS_TEXT[state] ?? state) : "未加载"}
                      </Badge>
                      {tab === "global" && overrides.has(entry.name) ? <Badge>已被工作区覆盖</Badge> : null}
                    </div>
                    <div className="truncate font-mono text-xs text-[var(--muted)]">
                      {entry.config.type === "remote" ? entry.config.url : entry.config.command.join(" ")}
                    </div>
                  </div>
                  {tab === "workspace" ? (
                    <>
                      <button
                        type="button"
                        className="icon-btn"
                        disabled={connect.isPending}
                        onClick={() => connect.mutate({ name: entry.name, on: !connected })}
                      >
                        {connected ? "断开" : "连接"}
                      </button>
                      <button
                        type="button"
                        className="icon-btn"
                        onClick={() => setDialog({ draft: draftOfEntry(entry.name, entry.config), previous: entry.config })}
                      >
                        编辑
                      </button>
                      {entry.config.type === "remote" ? (
                        <button type="button" className="icon-btn" onClick={() => logout.mutate(entry)}>
                          清除登录
                        </button>
                      ) : null}
                      <button
                        type="button"
                        className="icon-btn text-red-600"
                        aria-label={`移除 ${entry.name}`}
                        onClick={() => setRemoving(entry)}
                      >
                        移除
                      </button>
                    </>
                  ) : (
                    <button
                      type="button"
                      className="icon-btn"
                      onClick={() =>
                        setDialog({
                          draft: draftOfEntry(entry.name, entry.config),
                          previous: lists.data?.workspace.find((w) => w.name === entry.name)?.config ?? null,
                        })
                      }
                    >
                      在工作区覆盖
                    </button>
                  )}
                </div>
              );
            }}
          />
        )}
      </div>

      <Plugins ctx={ctx} />

      {dialog ? <McpDialog ctx={ctx} initial={dialog.draft} previous={dialog.previous} onClose={() => setDialog(null)} /> : null}
      {removing ? (
        <ConfirmDialog
          title="移除 MCP"
          description={`从当前工作区移除 ${removing.name}。`}
          confirmLabel="移除"
          busy={remove.isPending}
          onConfirm={() => remove.mutate(removing)}
          onClose={() => setRemoving(null)}
        />
      ) : null}
    </section>
  );
}

function Market({ ctx }: { ctx: SettingsContext }) {
  const signedIn = useSignedIn();
  const presets = useQuery(presetsQuery(signedIn));
  const items = useMemo(() => presetsOf(presets.data ?? []), [presets.data]);
  const [values, setValues] = useState<Record<string, Record<string, string>>>({});
  const qc = useQueryClient();
  const fail = useAreaErrorToast("MCP 市场");
  const apply = useMutation({
    mutationFn: async (preset: Preset) => {
      const resolved = resolvePreset(preset, values[preset.id] ?? {});
      if (!resolved.ok) throw new Error(resolved.message);
      const name = presetServerName(preset);
      await saveMcp(ctx, name, resolved.config, null);
      await connectMcp(ctx, name, true);
      return preset.name;
    },
    onSuccess: (name) => settingsToast.success(`已连接 ${name}。`),
    onError: fail,
    onSettled: () => mcpChanged(ctx, qc),
  });

  if (!signedIn) return <p className="text-sm text-[var(--muted)]">登录后查看 MCP 市场</p>;
  if (presets.isPending) return <p className="text-sm text-[var(--muted)]">正在读取 MCP 市场…</p>;
  if (presets.isError) return <p className="text-sm text-red-600">{presets.error.message}</p>;
  if (items.length === 0) return <p className="text-sm text-[var(--muted)]">MCP 市场暂无预设。</p>;
  return (
    <div className="flex flex-col gap-2">
      {items.map((preset) => (
        <div key={preset.id} className="flex flex-col gap-2 rounded-md border border-[var(--border)] px-3 py-2" data-preset={preset.id}>
          <div className="flex items-center gap-3">
            <div className="min-w-0 flex-1">
              <div className="text-sm font-medium">{preset.name}</div>
              <div className="text-xs text-[var(--muted)]">{preset.description}</div>
            </div>
            <button type="button" className="btn" disabled={apply.isPending} onClick={() => apply.mutate(preset)}>
              连接
            </button>
          </div>
          {preset.fields.map((field) => (
            <label key={field.key} className="flex items-center gap-2 text-sm">
              <span className="w-32 shrink-0">
                {field.label}
                {field.required ? " *" : ""}
              </span>
              <input
                className="input flex-1"
                placeholder={field.placeholder}
                value={values[preset.id]?.[field.key] ?? ""}
                onChange={(e) => setValues((v) => ({ ...v, [preset.id]: { ...v[preset.id], [field.key]: e.target.value } }))}
              />
            </label>
          ))}
        </div>
      ))}
    </div>
  );
}

const str = (v: unknown) => (typeof v === "string" ? v : "");

function Plugins({ ctx }: { ctx: SettingsContext }) {
  const plugins = useQuery(pluginsQuery(ctx));
  return (
    <div className="flex flex-col gap-2">
      <h3 className="text-sm font-semibold">插件</h3>
      {!ctx.server || !ctx.scope ? <p className="text-sm text-[var(--muted)]">当前工作区未连接 Lanterna 服务，无法读取插件列表。</p> : null}
      {plugins.isError ? <p className="text-sm text-red-600">无法读取插件列表：{plugins.error.message}</p> : null}
      {plugins.isSuccess && plugins.data.length === 0 ? <p className="text-sm text-[var(--muted)]">没有配置插件。</p> : null}
      {plugins.data?.map((p, i) => (
        <div
          key={`${str(p.scope)}:${str(p.spec)}:${i}`}
          className="flex items-center gap-3 border-b border-[var(--border)] py-2 text-sm"
          data-plugin={str(p.name)}
        >
          <span className="font-medium">{str(p.name)}</span>
          <Badge>{p.scope === "global" ? "全局" : "工作区"}</Badge>
          <span className="min-w-0 flex-1 truncate font-mono text-xs text-[var(--muted)]">{str(p.spec)}</span>
        </div>
      ))}
    </div>
  );
}
