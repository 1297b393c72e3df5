import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { createContext, useContext, useEffect, useMemo, useRef, useState, type FormEvent } from "react";
import { unwrap } from "../../engine/client";
import { useInterface } from "../../core/store/appStore";
import { appFetch } from "../../native/http";
import { withTimeout } from "../../native/timeout";
import type { SettingsContext } from "../context";
import { settingsToast, useAreaErrorToast, useQueryErrorToast } from "../toasts";
import { CONFIG_TRIGGER } from "./AuthorizedFolders";
import { NO_CONFIG_SCOPE } from "./modelForm";
import {
  API_KEY_REQUIRED,
  checkBaseUrl,
  checkProviderId,
  endpointPatch,
  MODELS_REQUIRED,
  modelChoices,
  modelsFromAnswer,
  modelsUrl,
  parseModelList,
  providerRows,
  removeEndpointPatch,
  type ProviderRow,
} from "./providers";
import { engineConfigQuery, providerListQuery, refreshModelData, serverConfigQuery, type ProviderList } from "./queries";
import { useWorkbench, useWorkbenchState } from "../../workbench/context";

const AREA = "模型服务";
/** Rows of not-yet-connected providers drawn at once; the filter narrows the rest. */
const OTHER_ROWS_SHOWN = 40;
const modelsFetch = withTimeout(appFetch, () => 10_000);

/** Writes wait while the engine restarts: its server may not answer meanwhile. */
function useReloading(): boolean {
  return useWorkbenchState((s) => s.reloadBusy !== null);
}

type Expectation = (list: ProviderList) => boolean | Promise<boolean>;

/**
 * Applies a change of providers now: the engine first drops its loaded state and reads its configuration again;
 * when its list still does not show the change, the workspace's engine is restarted. Only when that is not
 * possible is the change left to the reload notice.
 */
async function applyToEngine(
  ctx: SettingsContext,
  qc: ReturnType<typeof useQueryClient>,
  reload: () => Promise<boolean>,
  markReload: () => void,
  expect: Expectation,
) {
  await ctx.engine.instance.dispose().catch(() => undefined);
  await refreshModelData(ctx, qc);
  const list = await qc.fetchQuery({ ...providerListQuery(ctx), staleTime: 0 }).catch(() => null);
  if (list && (await Promise.resolve(expect(list)).catch(() => false))) return;
  if (!(await reload())) markReload();
  await refreshModelData(ctx, qc);
}

function KeyForm({ row, onDone }: { row: ProviderRow; onDone: () => void }) {
  const [key, setKey] = useState("");
  const [error, setError] = useState<string | null>(null);
  const ctxRef = useProviderCtx();
  const reloading = useReloading();
  const connect = useMutation({
    mutationFn: async () => {
      const { ctx } = ctxRef;
      unwrap(await ctx.engine.auth.set({ providerID: row.id, auth: { type: "api", key: key.trim() } }));
      setKey("");
    },
    onSuccess: async () => {
      setKey("");
      await ctxRef.apply((list) => list.connected.includes(row.id));
      settingsToast.success(`已连接 ${row.name}。`);
      onDone();
    },
    onError: (e) => ctxRef.toastError(e),
  });
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!key.trim()) return setError(API_KEY_REQUIRED);
    connect.mutate();
  };
  return (
    <form onSubmit={submit} className="mt-2 flex flex-wrap items-start gap-2">
      <input
        autoFocus
        type="password"
        autoComplete="off"
        className="input min-w-64 flex-1 font-mono"
        aria-label={`${row.name} 的 API 密钥`}
        placeholder="API 密钥"
        value={key}
        onChange={(e) => {
          setKey(e.target.value);
          setError(null);
        }}
      />
      <button type="submit" className="btn btn-primary" disabled={connect.isPending || reloading}>
        {connect.isPending ? "连接中..." : "连接"}
      </button>
      <button type="button" className="btn" onClick={onDone}>
        取消
      </button>
      {error ? (
        <p role="alert" className="w-full text-xs text-red-600 dark:text-red-400">
          {error}
        </p>
      ) : null}
    </form>
  );
}

interface ProviderCtx {
  ctx: SettingsContext;
  apply: (expect: Expectation) => Promise<void>;
  toastError: (e: unknown) => void;
}
const ProviderContext = createContext<ProviderCtx | null>(null);
function useProviderCtx(): ProviderCtx {
  const value = useContext(ProviderContext);
  if (!value) throw new Error("ProvidersPanel is not mounted");
  return value;
}

function ProviderItem({ row }: { row: ProviderRow }) {
  const { ctx, apply, toastError } = useProviderCtx();
  const reloading = useReloading();
  const [keyOpen, setKeyOpen] = useState(false);
  const disconnect = useMutation({
    mutationFn: async () => {
      if (row.endpoint) {
        if (!ctx.server || !ctx.scope) throw new Error(NO_CONFIG_SCOPE);
        await ctx.server.patchConfig(ctx.scope.workspaceId, removeEndpointPatch(row.id));
      }
      // A provider without stored credentials answers an error here; that is not a failure of the disconnect.
      await ctx.engine.auth.remove({ providerID: row.id }).catch(() => undefined);
    },
    onSuccess: async () => {
      await apply((list) => (row.endpoint ? !list.all.some((p) => p.id === row.id) : !list.connected.includes(row.id)));
      settingsToast.success(row.endpoint ? `已移除 ${row.name}。` : `已断开 ${row.name}。`);
    },
    onError: toastError,
  });
  return (
    <li className="px-3 py-2 text-sm" data-provider={row.id}>
      <div className="flex flex-wrap items-center gap-2">
        <span className="font-medium">{row.name}</span>
        <span className="font-mono text-xs text-[var(--muted)]">{row.id}</span>
        <span className="chip text-xs" data-active={row.connected || undefined}>
          {row.connected ? "已连接" : "未连接"}
        </span>
        {row.maskedKey ? <span className="font-mono text-xs text-[var(--muted)]">{row.maskedKey}</span> : null}
        <span className="flex-1" />
        {row.connected || row.endpoint ? (
          <button className="btn px-2 py-0.5 text-xs" disabled={disconnect.isPending || reloading} onClick={() => disconnect.mutate()}>
            {row.endpoint ? "移除" : "断开"}
          </button>
        ) : (
          <button className="btn px-2 py-0.5 text-xs" aria-expanded={keyOpen} onClick={() => setKeyOpen((v) => !v)}>
            使用 API 密钥连接
          </button>
        )}
      </div>
      {row.baseURL ? <p className="font-mono text-xs text-[var(--muted)]">{row.baseURL}</p> : null}
      {row.connected || row.endpoint ? (
        <details className="mt-1">
          <summary className="cursor-pointer text-xs text-[var(--muted)]">{row.models.length} 个模型</summary>
          <ul className="mt-1 flex flex-wrap gap-1">
            {row.models.map((m) => (
              <li key={m.id} className="chip font-mono text-xs" title={m.name}>
                {m.id}
              </li>
            ))}
          </ul>
        </details>
      ) : (
        <p className="text-xs text-[var(--muted)]">{row.models.length} 个模型</p>
      )}
      {keyOpen ? <KeyForm row={row} onDone={() => setKeyOpen(false)} /> : null}
    </li>
  );
}

function EndpointForm({ existing }: { existing: Record<string, unknown> }) {
  const { ctx, apply, toastError } = useProviderCtx();
  const reloading = useReloading();
  const [id, setId] = useState("");
  const [name, setName] = useState("");
  const [baseURL, setBaseURL] = useState("");
  const [key, setKey] = useState("");
  const [models, setModels] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [listing, setListing] = useState(false);

  const readModels = async () => {
    const url = checkBaseUrl(baseURL);
    if (!url.ok) return setError(url.message);
    setListing(true);
    setError(null);
    try {
      const res = await modelsFetch(modelsUrl(url.value), { headers: key.trim() ? { Authorization: `Bearer ${key.trim()}` } : {} });
      if (!res.ok) throw new Error(`读取模型列表失败（HTTP ${res.status}）。`);
      const found = modelsFromAnswer(await res.json().catch(() => null));
      if (found.length === 0) throw new Error("该地址没有返回模型列表，请手动填写模型 ID。");
      setModels(found.join("\n"));
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setListing(false);
    }
  };

  const save = useMutation({
    mutationFn: async (input: { id: string; baseURL: string; models: string[] }) => {
      if (!ctx.server || !ctx.scope) throw new Error(NO_CONFIG_SCOPE);
      await ctx.server.patchConfig(ctx.scope.workspaceId, endpointPatch({ ...input, name }, existing[input.id]));
      // The key goes to the engine's own credential store, not into the configuration file; once stored the
      // field lets go of it.
      const secret = key.trim();
      if (secret) {
        unwrap(await ctx.engine.auth.set({ providerID: input.id, auth: { type: "api", key: secret } }));
        setKey("");
      }
    },
    onSuccess: async (_data, input) => {
      await apply((list) => list.all.some((p) => p.id === input.id && input.models.every((m) => m in (p.models ?? {}))));
      settingsToast.success(`已添加模型服务 ${name.trim() || input.id}。`);
      setId("");
      setName("");
      setBaseURL("");
      setKey("");
      setModels("");
    },
    onError: toastError,
  });

  const submit = (e: FormEvent) => {
    e.preventDefault();
    const checkedId = checkProviderId(id);
    if (!checkedId.ok) return setError(checkedId.message);
    const url = checkBaseUrl(baseURL);
    if (!url.ok) return setError(url.message);
    const list = parseModelList(models);
    if (list.length === 0) return setError(MODELS_REQUIRED);
    setError(null);
    save.mutate({ id: checkedId.value, baseURL: url.value, models: list });
  };

  return (
    <form
      onSubmit={submit}
      aria-label="添加 OpenAI 兼容服务"
      className="flex flex-col gap-2 rounded-[10px] border border-[var(--border)] p-3"
    >
      <h4 className="text-sm font-semibold">添加 OpenAI 兼容服务</h4>
      <div className="grid gap-2 sm:grid-cols-2">
        <label className="flex flex-col gap-1 text-sm">
          <span>服务 ID</span>
          <input className="input font-mono" placeholder="my-llm" spellCheck={false} value={id} onChange={(e) => setId(e.target.value)} />
        </label>
        <label className="flex flex-col gap-1 text-sm">
          <span>显示名称（可选）</span>
          <input className="input" value={name} onChange={(e) => setName(e.target.value)} />
        </label>
        <label className="flex flex-col gap-1 text-sm sm:col-span-2">
          <span>Base URL</span>
          <input
            className="input font-mono"
            placeholder="http://127.0.0.1:8000/v1"
            spellCheck={false}
            value={baseURL}
            onChange={(e) => setBaseURL(e.target.value)}
          />
        </label>
        <label className="flex flex-col gap-1 text-sm sm:col-span-2">
          <span>API 密钥（可选）</span>
          <input type="password" autoComplete="off" className="input font-mono" value={key} onChange={(e) => setKey(e.target.value)} />
        </label>
        <label className="flex flex-col gap-1 text-sm sm:col-span-2">
          <span>模型 ID（每行一个）</span>
          <textarea className="input min-h-20 font-mono" spellCheck={false} value={models} onChange={(e) => setModels(e.target.value)} />
        </label>
      </div>
      {error ? (
        <p role="alert" className="text-xs text-red-600 dark:text-red-400">
          {error}
        </p>
      ) : null}
      <div className="flex gap-2">
        <button type="button" className="btn" disabled={listing} onClick={() => void readModels()}>
          {listing ? "读取中..." : "读取模型列表"}
        </button>
        <button type="submit" className="btn btn-primary" disabled={save.isPending || reloading}>
          {save.isPending ? "添加中..." : "添加服务"}
        </button>
      </div>
    </form>
  );
}

function ModelChooser({ rows, current }: { rows: ProviderRow[]; current: { model: string; small: string } }) {
  const { ctx, apply, toastError } = useProviderCtx();
  const reloading = useReloading();
  const choices = useMemo(() => modelChoices(rows), [rows]);
  const [model, setModel] = useState<string | null>(null);
  const [small, setSmall] = useState<string | null>(null);
  const shownModel = model ?? current.model;
  const shownSmall = small ?? current.small;
  const save = useMutation({
    mutationFn: async () => {
      if (!ctx.server || !ctx.scope) throw new Error(NO_CONFIG_SCOPE);
      await ctx.server.patchConfig(ctx.scope.workspaceId, {
        opencode: { model: shownModel || null, small_model: shownSmall || null },
      });
    },
    onSuccess: async () => {
      await apply(async () => (unwrap(await ctx.engine.config.get()) as { model?: string }).model === (shownModel || undefined));
      setModel(null);
      setSmall(null);
      settingsToast.success("模型选择已保存。");
    },
    onError: toastError,
  });
  const options = (value: string) => {
    const list = choices.some((c) => c.value === value) || !value ? choices : [{ value, label: value }, ...choices];
    return [{ value: "", label: "（未设置）" }, ...list];
  };
  return (
    <div className="flex flex-wrap items-end gap-3">
      <label className="flex flex-col gap-1 text-sm">
        <span>主模型</span>
        <select className="input" aria-label="选择主模型" value={shownModel} onChange={(e) => setModel(e.target.value)}>
          {options(shownModel).map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
      </label>
      <label className="flex flex-col gap-1 text-sm">
        <span>小模型</span>
        <select className="input" aria-label="选择小模型" value={shownSmall} onChange={(e) => setSmall(e.target.value)}>
          {options(shownSmall).map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
      </label>
      <button
        className="btn btn-primary"
        disabled={save.isPending || (model === null && small === null) || reloading}
        onClick={() => save.mutate()}
      >
        保存模型选择
      </button>
    </div>
  );
}

export function ProvidersPanel({ ctx }: { ctx: SettingsContext }) {
  const qc = useQueryClient();
  const toastError = useAreaErrorToast(AREA);
  const markReloadRequired = useInterface((s) => s.markReloadRequired);
  const workbench = useWorkbench();
  const list = useQuery(providerListQuery(ctx));
  const server = useQuery(serverConfigQuery(ctx));
  const engineConfig = useQuery(engineConfigQuery(ctx.connection));
  useQueryErrorToast(AREA, list.error);
  const [filter, setFilter] = useState("");
  const ref = useRef<HTMLElement>(null);

  const shared = useMemo<ProviderCtx>(
    () => ({
      ctx,
      toastError,
      apply: (expect: Expectation) =>
        applyToEngine(
          ctx,
          qc,
          () => (workbench.reloadMode() === "unsupported" ? Promise.resolve(false) : workbench.reloadWorkspaceEngine()),
          () => markReloadRequired("config", CONFIG_TRIGGER),
          expect,
        ),
    }),
    [ctx, toastError, qc, markReloadRequired, workbench],
  );

  // Arriving from "连接模型服务" or the composer, the panel is scrolled to.
  useEffect(() => {
    if (window.location.hash === "#providers") ref.current?.scrollIntoView({ block: "start" });
  }, []);

  const configured = server.data?.opencode ?? engineConfig.data ?? null;
  const rows = useMemo(() => providerRows(list.data, configured), [list.data, configured]);
  const active = rows.filter((r) => r.connected || r.endpoint);
  const q = filter.trim().toLowerCase();
  const others = rows.filter((r) => !r.connected && !r.endpoint && (!q || r.id.includes(q) || r.name.toLowerCase().includes(q)));
  const effective = (server.data?.effectiveOpencode ?? engineConfig.data ?? {}) as { model?: string; small_model?: string };
  const existing = (configured as { provider?: Record<string, unknown> } | null)?.provider ?? {};

  return (
    <ProviderContext.Provider value={shared}>
      <section id="providers" ref={ref} aria-labelledby="providers-title" className="flex scroll-mt-16 flex-col gap-3">
        <h3 id="providers-title" className="text-base font-semibold">
          {AREA}
        </h3>
        <p className="text-xs text-[var(--muted)]">密钥只保存在引擎自己的凭据存储中，这里只显示末四位。</p>
        {list.isPending ? <p className="text-sm text-[var(--muted)]">正在读取模型服务…</p> : null}
        {!list.isPending && active.length === 0 ? (
          <p role="status" className="text-sm">
            尚未连接任何模型服务。连接一个服务，或在下方添加 OpenAI 兼容服务。
          </p>
        ) : null}
        {active.length > 0 ? (
          <ul
            aria-label="已连接的模型服务"
            className="flex flex-col divide-y divide-[var(--border)] rounded-[10px] border border-[var(--border)]"
          >
            {active.map((row) => (
              <ProviderItem key={row.id} row={row} />
            ))}
          </ul>
        ) : null}
        <ModelChooser rows={rows} current={{ model: effective.model ?? "", small: effective.small_model ?? "" }} />
        <EndpointForm existing={existing} />
        {rows.length > active.length ? (
          <details className="rounded-[10px] border border-[var(--border)] p-3">
            <summary className="cursor-pointer text-sm font-semibold">其他模型服务（{rows.length - active.length}）</summary>
            <input
              className="input mt-2 w-full"
              aria-label="筛选模型服务"
              placeholder="筛选"
              value={filter}
              onChange={(e) => setFilter(e.target.value)}
            />
            <ul aria-label="可连接的模型服务" className="mt-2 flex flex-col divide-y divide-[var(--border)]">
              {others.slice(0, OTHER_ROWS_SHOWN).map((row) => (
                <ProviderItem key={row.id} row={row} />
              ))}
            </ul>
            {others.length > OTHER_ROWS_SHOWN ? (
              <p className="mt-1 text-xs text-[var(--muted)]">还有 {others.length - OTHER_ROWS_SHOWN} 项，请输入筛选条件。</p>
            ) : null}
          </details>
        ) : null}
      </section>
    </ProviderContext.Provider>
  );
}
