import { useState } from "react";
import { useMutation, useQueryClient } from "@tanstack/react-query";
import { Modal } from "../../shell/components/Modal";
import type { SettingsContext } from "../context";
import { settingsToast } from "../toasts";
import { saveMcp } from "./actions";
import { mcpChanged } from "./queries";
import { OAUTH_FIELDS, configOfDraft, type McpConfig, type McpDraft, type OAuthMode, type Row } from "./mcp";

function Rows({ label, rows, onChange, keys }: { label: string; rows: Row[]; onChange: (rows: Row[]) => void; keys?: readonly string[] }) {
  const set = (i: number, row: Row) => onChange(rows.map((r, j) => (j === i ? row : r)));
  return (
    <fieldset className="flex flex-col gap-1 text-sm">
      <legend className="mb-1">{label}</legend>
      {rows.map(([k, v], i) => (
        <div key={i} className="flex gap-1">
          {keys ? (
            <select className="input" aria-label={`${label} 名称`} value={k} onChange={(e) => set(i, [e.target.value, v])}>
              {keys.map((key) => (
                <option key={key}>{key}</option>
              ))}
            </select>
          ) : (
            <input className="input w-1/3" aria-label={`${label} 名称`} value={k} onChange={(e) => set(i, [e.target.value, v])} />
          )}
          <input className="input flex-1" aria-label={`${label} 值`} value={v} onChange={(e) => set(i, [k, e.target.value])} />
          <button type="button" className="icon-btn" aria-label={`删除${label}`} onClick={() => onChange(rows.filter((_, j) => j !== i))}>
            ×
          </button>
        </div>
      ))}
      <button type="button" className="chip self-start" onClick={() => onChange([...rows, [keys?.[0] ?? "", ""]])}>
        添加{label}
      </button>
    </fieldset>
  );
}

export function McpDialog({
  ctx,
  initial,
  previous,
  onClose,
}: {
  ctx: SettingsContext;
  initial: McpDraft;
  /** The workspace entry being edited, so fields taken out are removed from the file too. */
  previous: McpConfig | null;
  onClose: () => void;
}) {
  const [d, setD] = useState<McpDraft>(initial);
  const [error, setError] = useState<string | null>(null);
  const qc = useQueryClient();
  const remoteWorkspace = ctx.connection.workspace.workspaceType === "remote";
  const set = (change: Partial<McpDraft>) => setD((x) => ({ ...x, ...change }));

  const save = useMutation({
    mutationFn: async () => {
      const checked = configOfDraft(d, remoteWorkspace);
      if (!checked.ok) throw new Error(checked.message);
      await saveMcp(ctx, checked.name, checked.config, previous);
      return checked.name;
    },
    onSuccess: async (name) => {
      settingsToast.success(`已保存 MCP ${name}。`);
      await mcpChanged(ctx, qc);
      onClose();
    },
    // Shown under the form, which keeps its values.
    onError: (e) => setError(e instanceof Error ? e.message : String(e)),
  });

  return (
    <Modal title="自定义 MCP" onClose={onClose}>
      <form
        className="flex max-h-[70vh] flex-col gap-3 overflow-auto"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          setError(null);
          save.mutate();
        }}
      >
        <label className="flex flex-col gap-1 text-sm">
          名称
          <input className="input" value={d.name} onChange={(e) => set({ name: e.target.value })} autoFocus placeholder="my-server" />
        </label>
        <div className="flex gap-3 text-sm" role="radiogroup" aria-label="类型">
          <label className="flex items-center gap-1">
            <input type="radio" name="mcp-mode" checked={d.mode === "remote"} onChange={() => set({ mode: "remote" })} />
            远程
          </label>
          <label className="flex items-center gap-1">
            <input type="radio" name="mcp-mode" checked={d.mode === "local"} onChange={() => set({ mode: "local" })} />
            本地
          </label>
        </div>
        {d.mode === "remote" ? (
          <>
            <label className="flex flex-col gap-1 text-sm">
              URL
              <input className="input" value={d.url} onChange={(e) => set({ url: e.target.value })} placeholder="https://example.com/mcp" />
            </label>
            <Rows label="请求头" rows={d.headers} onChange={(headers) => set({ headers })} />
            <label className="flex flex-col gap-1 text-sm">
              OAuth
              <select className="input" value={d.oauth} onChange={(e) => set({ oauth: e.target.value as OAuthMode })}>
                <option value="auto">自动</option>
                <option value="off">禁用</option>
                <option value="config">配置</option>
              </select>
            </label>
            {d.oauth === "config" ? (
              <Rows label="OAuth 字段" rows={d.oauthRows} keys={OAUTH_FIELDS} onChange={(oauthRows) => set({ oauthRows })} />
            ) : null}
          </>
        ) : (
          <>
            <label className="flex flex-col gap-1 text-sm">
              命令
              <input
                className="input font-mono"
                value={d.command}
                onChange={(e) => set({ command: e.target.value })}
                placeholder="npx -y my-mcp-server"
              />
            </label>
            <Rows label="环境变量" rows={d.environment} onChange={(environment) => set({ environment })} />
          </>
        )}
        <label className="flex flex-col gap-1 text-sm">
          超时（毫秒）
          <input className="input" inputMode="numeric" value={d.timeout} onChange={(e) => set({ timeout: e.target.value })} />
        </label>
        {error ? (
          <p className="text-sm text-red-600" role="alert">
            {error}
          </p>
        ) : null}
        <div className="flex justify-end gap-2">
          <button type="button" className="btn" onClick={onClose}>
            取消
          </button>
          <button type="submit" className="btn btn-primary" disabled={save.isPending}>
            {save.isPending ? "正在保存…" : "保存"}
          </button>
        </div>
      </form>
    </Modal>
  );
}
