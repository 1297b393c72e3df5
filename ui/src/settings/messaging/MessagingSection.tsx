import { useEffect, useState, type FormEvent, type ReactNode } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { errorText } from "../../core/errorText";
import { areaErrorToast } from "../toasts";
import { ConfirmDialog } from "../../shell/components/ConfirmDialog";
import type { SectionProps } from "../context";
import { bindingsQuery, identitiesQuery, messagingConfigQuery, messagingHealthQuery, messagingKey, type MessagingTarget } from "./queries";
import {
  bindingRow,
  checkTestMessage,
  identityRow,
  messagingEnabled,
  messagingOverview,
  sendResultLine,
  wechatQr,
  type Platform,
} from "./rules";

const PLATFORM_LABEL: Record<Platform, string> = { feishu: "飞书", dingtalk: "钉钉", wechat: "微信" };

function Card({ title, children, label }: { title: string; children: ReactNode; label?: string }) {
  return (
    <section aria-label={label ?? title} className="space-y-3 rounded-md border border-[var(--border)] p-4">
      <h3 className="text-sm font-medium">{title}</h3>
      {children}
    </section>
  );
}

function Field({ label, children }: { label: string; children: ReactNode }) {
  return (
    <label className="flex min-w-40 flex-1 flex-col gap-1 text-xs">
      {label}
      {children}
    </label>
  );
}

function Note({ text, alert }: { text: string | null; alert?: boolean }) {
  if (!text) return null;
  return (
    <p role={alert ? "alert" : "status"} className={alert ? "text-sm text-red-600 dark:text-red-400" : "text-sm text-[var(--muted)]"}>
      {text}
    </p>
  );
}

export default function MessagingSection({ ctx }: SectionProps) {
  if (!ctx.server || !ctx.scope) {
    return (
      <div>
        <p className="text-sm text-[var(--muted)]">此 workspace 不可用 Lanterna 消息作用域。</p>
      </div>
    );
  }
  return <Messaging target={{ server: ctx.server, scope: ctx.scope }} />;
}

function Messaging({ target }: { target: MessagingTarget }) {
  return (
    <div className="space-y-4">
      <Overview target={target} />
      <IdentityCard target={target} platform="feishu" />
      <IdentityCard target={target} platform="dingtalk" />
      <WechatCard target={target} />
      <Bindings target={target} />
      <OutboundTest target={target} />
    </div>
  );
}

function Overview({ target }: { target: MessagingTarget }) {
  const qc = useQueryClient();
  const config = useQuery(messagingConfigQuery(target));
  const health = useQuery(messagingHealthQuery(target));
  const [note, setNote] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const enabled = messagingEnabled(config.data);
  const overview = messagingOverview(health.data);

  async function toggle() {
    setBusy(true);
    try {
      await target.server.patchConfig(target.scope.workspaceId, { quillion: { messaging: { enabled: !enabled } } });
      setNote(enabled ? "消息模块已关闭。" : "消息模块已开启。");
      await qc.invalidateQueries({ queryKey: messagingKey(target) });
    } catch (e) {
      areaErrorToast("消息概览", e);
    } finally {
      setBusy(false);
    }
  }

  return (
    <Card title="概览">
      {config.isError ? <Note alert text={`无法读取消息设置：${errorText(config.error)}`} /> : null}
      <dl className="grid grid-cols-[max-content_1fr] gap-x-6 gap-y-1 text-sm">
        <dt>消息模块</dt>
        <dd data-testid="messaging-enabled">{config.isPending ? "…" : enabled ? "已开启" : "已关闭"}</dd>
        <dt>消息路由</dt>
        <dd data-testid="messaging-router">{health.isPending ? "…" : overview.reachable ? "可访问" : "不可访问"}</dd>
        <dt>身份</dt>
        <dd data-testid="messaging-identities">{overview.identities}</dd>
        <dt>今日收到</dt>
        <dd data-testid="messaging-inbound">{overview.inbound}</dd>
        <dt>今日发出</dt>
        <dd data-testid="messaging-outbound">{overview.outbound}</dd>
      </dl>
      {health.isError ? <Note alert text={`消息路由不可用：${errorText(health.error)}`} /> : null}
      <div className="flex gap-2">
        <button type="button" className="btn" disabled={busy || config.isPending || config.isError} onClick={() => void toggle()}>
          {enabled ? "关闭消息" : "开启消息"}
        </button>
        <button type="button" className="btn" onClick={() => void qc.invalidateQueries({ queryKey: messagingKey(target) })}>
          刷新
        </button>
      </div>
      <Note text={note} />
    </Card>
  );
}

const CREDENTIAL_LABELS: Record<"feishu" | "dingtalk", { id: string; secret: string }> = {
  feishu: { id: "App ID", secret: "App Secret" },
  dingtalk: { id: "Client ID", secret: "Client Secret" },
};

function IdentityList({ target, platform }: { target: MessagingTarget; platform: Platform }) {
  const qc = useQueryClient();
  const list = useQuery(identitiesQuery(target, platform));
  const [deleting, setDeleting] = useState<string | null>(null);
  const [confirming, setConfirming] = useState<string | null>(null);

  async function remove(id: string) {
    setDeleting(id);
    try {
      const wid = target.scope.workspaceId;
      if (platform === "feishu") await target.server.deleteFeishuIdentity(wid, id);
      else if (platform === "dingtalk") await target.server.deleteDingTalkIdentity(wid, id);
      else await target.server.deleteWechatIdentity(wid, id);
      await qc.invalidateQueries({ queryKey: messagingKey(target) });
    } catch (e) {
      areaErrorToast(PLATFORM_LABEL[platform], e);
    } finally {
      setDeleting(null);
      setConfirming(null);
    }
  }

  if (list.isError) return <Note alert text={errorText(list.error)} />;
  if (list.isPending) return <p className="text-sm text-[var(--muted)]">正在加载…</p>;
  const rows = list.data.map((item) => identityRow(platform, item));
  if (rows.length === 0) return <p className="text-sm text-[var(--muted)]">还没有{PLATFORM_LABEL[platform]}身份。</p>;
  return (
    <>
      <ul aria-label={`${PLATFORM_LABEL[platform]}身份`} className="divide-y divide-[var(--border)] text-sm">
        {rows.map((r) => (
          <li key={r.id} className="flex flex-wrap items-center justify-between gap-2 py-2">
            <div className="flex flex-wrap items-center gap-3">
              <span className="font-medium">{r.id}</span>
              <span className="chip">{r.enabled ? "已启用" : "已停用"}</span>
              <span className="chip">{r.running ? "运行中" : "已停止"}</span>
              <span className="text-xs text-[var(--muted)]">访问：{r.access}</span>
              <span className="font-mono text-xs text-[var(--muted)]">{r.appId}</span>
            </div>
            <button
              type="button"
              className="btn"
              aria-label={`删除 ${r.id}`}
              disabled={deleting !== null}
              onClick={() => setConfirming(r.id)}
            >
              删除
            </button>
          </li>
        ))}
      </ul>
      {confirming !== null ? (
        <ConfirmDialog
          title={`删除${PLATFORM_LABEL[platform]}身份`}
          description={`删除身份 ${confirming}。它将不再收发消息，此操作无法撤销。`}
          confirmLabel="删除"
          busy={deleting !== null}
          onConfirm={() => void remove(confirming)}
          onClose={() => setConfirming(null)}
        />
      ) : null}
    </>
  );
}

function IdentityCard({ target, platform }: { target: MessagingTarget; platform: "feishu" | "dingtalk" }) {
  const qc = useQueryClient();
  const labels = CREDENTIAL_LABELS[platform];
  const [id, setId] = useState("");
  const [appId, setAppId] = useState("");
  const [secret, setSecret] = useState("");
  const [domain, setDomain] = useState("");
  const [note, setNote] = useState<{ text: string; alert: boolean } | null>(null);
  const [saving, setSaving] = useState(false);

  async function save(e: FormEvent) {
    e.preventDefault();
    if (!appId.trim() || !secret.trim()) {
      setNote({ text: `请填写 ${labels.id} 和 ${labels.secret}。`, alert: true });
      return;
    }
    setSaving(true);
    try {
      const wid = target.scope.workspaceId;
      if (platform === "feishu") await target.server.saveFeishuIdentity(wid, { id, appId, appSecret: secret, domain, enabled: true });
      else await target.server.saveDingTalkIdentity(wid, { id, clientId: appId.trim(), clientSecret: secret.trim(), enabled: true });
      // The secret leaves the page's memory once saved; the router keeps it and shows it only masked.
      setSecret("");
      setId("");
      setAppId("");
      setDomain("");
      setNote({ text: `已保存${PLATFORM_LABEL[platform]}身份。`, alert: false });
      await qc.invalidateQueries({ queryKey: messagingKey(target) });
    } catch (err) {
      setNote({ text: errorText(err), alert: true });
    } finally {
      setSaving(false);
    }
  }

  return (
    <Card title={PLATFORM_LABEL[platform]}>
      <IdentityList target={target} platform={platform} />
      <form className="flex flex-wrap items-end gap-2" onSubmit={(e) => void save(e)} aria-label={`添加${PLATFORM_LABEL[platform]}身份`}>
        <Field label="身份 ID（可选）">
          <input className="input" value={id} onChange={(e) => setId(e.target.value)} />
        </Field>
        <Field label={labels.id}>
          <input className="input" value={appId} onChange={(e) => setAppId(e.target.value)} />
        </Field>
        <Field label={labels.secret}>
          <input className="input" type="password" autoComplete="off" value={secret} onChange={(e) => setSecret(e.target.value)} />
        </Field>
        {platform === "feishu" ? (
          <Field label="域名（可选）">
            <input className="input" value={domain} placeholder="feishu / lark" onChange={(e) => setDomain(e.target.value)} />
          </Field>
        ) : null}
        <button type="submit" className="btn btn-primary" disabled={saving}>
          保存身份
        </button>
      </form>
      <Note text={note?.text ?? null} alert={note?.alert} />
    </Card>
  );
}

function QrImage({ image, text }: { image: string | null; text: string | null }) {
  const [drawn, setDrawn] = useState<string | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    if (image || !text) return;
    // The QR library is loaded only when a sign-in needs it.
    void import("qrcode")
      .then((qr) => qr.toDataURL(text, { margin: 1, width: 224, errorCorrectionLevel: "M" }))
      .then((url) => live && setDrawn(url))
      .catch((e: unknown) => live && setFailed(errorText(e)));
    return () => {
      live = false;
    };
  }, [image, text]);
  const src = image ?? drawn;
  if (failed) return <Note alert text={`无法生成二维码：${failed}`} />;
  if (!src) return <p className="text-sm text-[var(--muted)]">正在生成二维码…</p>;
  return <img src={src} alt="微信登录二维码" width={224} height={224} className="rounded border border-[var(--border)] bg-white p-1" />;
}

function WechatCard({ target }: { target: MessagingTarget }) {
  const qc = useQueryClient();
  const [login, setLogin] = useState<{ sessionKey: string; id: string | null; image: string | null; text: string | null } | null>(null);
  const [note, setNote] = useState<{ text: string; alert: boolean } | null>(null);
  const [busy, setBusy] = useState<"start" | "wait" | null>(null);

  async function start(force: boolean) {
    setBusy("start");
    setNote(null);
    try {
      const answer = await target.server.startWechatLogin(target.scope.workspaceId, { force });
      const sessionKey = typeof answer.sessionKey === "string" ? answer.sessionKey : "";
      const id = typeof answer.id === "string" ? answer.id : null;
      if (!sessionKey) {
        setLogin(null);
        const message = typeof answer.message === "string" ? answer.message : "微信登录没有返回二维码。";
        setNote({ text: answer.connected === true ? "微信已连接。" : message, alert: answer.connected !== true });
        return;
      }
      setLogin({ sessionKey, id, ...wechatQr(answer) });
      setNote({ text: "微信二维码已生成。", alert: false });
    } catch (e) {
      setNote({ text: errorText(e), alert: true });
    } finally {
      setBusy(null);
    }
  }

  async function finish() {
    if (!login) return;
    setBusy("wait");
    try {
      const answer = await target.server.waitWechatLogin(target.scope.workspaceId, { sessionKey: login.sessionKey, id: login.id });
      if (answer.connected === true) {
        setLogin(null);
        setNote({ text: "微信已连接。", alert: false });
        await qc.invalidateQueries({ queryKey: messagingKey(target) });
      } else {
        setNote({ text: typeof answer.message === "string" && answer.message ? answer.message : "微信尚未连接。", alert: true });
      }
    } catch (e) {
      setNote({ text: errorText(e), alert: true });
    } finally {
      setBusy(null);
    }
  }

  return (
    <Card title={PLATFORM_LABEL.wechat}>
      <IdentityList target={target} platform="wechat" />
      <div className="flex flex-wrap gap-2">
        <button type="button" className="btn" disabled={busy !== null} onClick={() => void start(false)}>
          连接微信
        </button>
        <button type="button" className="btn" disabled={busy !== null} onClick={() => void start(true)}>
          重新登录
        </button>
        {login ? (
          <button type="button" className="btn btn-primary" disabled={busy !== null} onClick={() => void finish()}>
            完成连接
          </button>
        ) : null}
      </div>
      {login ? <QrImage key={login.sessionKey} image={login.image} text={login.text} /> : null}
      {busy === "wait" ? <p className="text-sm text-[var(--muted)]">正在等待扫码确认…</p> : null}
      <Note text={note?.text ?? null} alert={note?.alert} />
    </Card>
  );
}

const CHANNELS: Platform[] = ["feishu", "dingtalk", "wechat"];

function useIdentityIds(target: MessagingTarget, channel: Platform): string[] {
  const list = useQuery(identitiesQuery(target, channel));
  return (list.data ?? []).map((item) => identityRow(channel, item).id).filter(Boolean);
}

function ChannelFields({
  target,
  channel,
  setChannel,
  identity,
  setIdentity,
}: {
  target: MessagingTarget;
  channel: Platform;
  setChannel: (c: Platform) => void;
  identity: string;
  setIdentity: (id: string) => void;
}) {
  const ids = useIdentityIds(target, channel);
  return (
    <>
      <Field label="通道">
        <select
          className="input"
          value={channel}
          onChange={(e) => {
            setChannel(e.target.value as Platform);
            setIdentity("");
          }}
        >
          {CHANNELS.map((c) => (
            <option key={c} value={c}>
              {PLATFORM_LABEL[c]}
            </option>
          ))}
        </select>
      </Field>
      <Field label="身份">
        <select className="input" value={identity} onChange={(e) => setIdentity(e.target.value)}>
          <option value="">（默认）</option>
          {ids.map((id) => (
            <option key={id} value={id}>
              {id}
            </option>
          ))}
        </select>
      </Field>
    </>
  );
}

function Bindings({ target }: { target: MessagingTarget }) {
  const qc = useQueryClient();
  const list = useQuery(bindingsQuery(target));
  const [channel, setChannel] = useState<Platform>("feishu");
  const [identity, setIdentity] = useState("");
  const [peer, setPeer] = useState("");
  const [directory, setDirectory] = useState("");
  const [note, setNote] = useState<{ text: string; alert: boolean } | null>(null);

  async function save(e: FormEvent) {
    e.preventDefault();
    if (!peer.trim()) return setNote({ text: "请填写 Peer ID。", alert: true });
    try {
      await target.server.setBinding(target.scope.workspaceId, { channel, identityId: identity, peerId: peer.trim(), directory });
      setNote({ text: "Peer 绑定已保存。", alert: false });
      setPeer("");
      await qc.invalidateQueries({ queryKey: messagingKey(target) });
    } catch (err) {
      setNote({ text: errorText(err), alert: true });
    }
  }

  const rows = (list.data ?? []).map(bindingRow);
  return (
    <Card title="Peer 绑定">
      {list.isError ? <Note alert text={errorText(list.error)} /> : null}
      {rows.length === 0 && list.isSuccess ? <p className="text-sm text-[var(--muted)]">还没有 Peer 绑定。</p> : null}
      {rows.length > 0 ? (
        <table className="w-full text-left text-sm">
          <thead className="text-xs text-[var(--muted)]">
            <tr>
              <th className="py-1">通道 / 身份</th>
              <th>Peer</th>
              <th>目录</th>
              <th>更新时间</th>
            </tr>
          </thead>
          <tbody>
            {rows.map((b) => (
              <tr key={b.key} className="border-t border-[var(--border)]">
                <td className="py-1">
                  {PLATFORM_LABEL[b.channel as Platform] ?? b.channel} / {b.identity ?? "默认"}
                </td>
                <td className="font-mono text-xs">{b.peer}</td>
                <td className="font-mono text-xs break-all">{b.directory}</td>
                <td className="text-xs">{b.updatedAt === null ? "—" : new Date(b.updatedAt).toLocaleString()}</td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
      <form className="flex flex-wrap items-end gap-2" onSubmit={(e) => void save(e)} aria-label="保存 Peer 绑定">
        <ChannelFields target={target} channel={channel} setChannel={setChannel} identity={identity} setIdentity={setIdentity} />
        <Field label="Peer ID">
          <input className="input" value={peer} onChange={(e) => setPeer(e.target.value)} />
        </Field>
        <Field label="目录（可选）">
          <input className="input" value={directory} onChange={(e) => setDirectory(e.target.value)} />
        </Field>
        <button type="submit" className="btn">
          保存绑定
        </button>
      </form>
      <Note text={note?.text ?? null} alert={note?.alert} />
    </Card>
  );
}

function OutboundTest({ target }: { target: MessagingTarget }) {
  const qc = useQueryClient();
  const [channel, setChannel] = useState<Platform>("feishu");
  const [identity, setIdentity] = useState("");
  const [peer, setPeer] = useState("");
  const [text, setText] = useState("");
  const [autoBind, setAutoBind] = useState(false);
  const [sending, setSending] = useState(false);
  const [result, setResult] = useState<{ text: string; alert: boolean } | null>(null);

  async function send(e: FormEvent) {
    e.preventDefault();
    const checked = checkTestMessage({ text, peerId: peer, identityId: identity });
    if (!checked.ok) return setResult({ text: checked.error, alert: true });
    setSending(true);
    setResult(null);
    try {
      const answer = await target.server.sendTestMessage(target.scope.workspaceId, {
        channel,
        text,
        identityId: identity,
        peerId: checked.peerId,
        autoBind,
      });
      setResult({ text: sendResultLine(answer), alert: false });
      await qc.invalidateQueries({ queryKey: messagingKey(target) });
    } catch (err) {
      setResult({ text: errorText(err), alert: true });
    } finally {
      setSending(false);
    }
  }

  return (
    <Card title="投递测试">
      <form className="flex flex-wrap items-end gap-2" onSubmit={(e) => void send(e)} aria-label="发送测试消息">
        <ChannelFields target={target} channel={channel} setChannel={setChannel} identity={identity} setIdentity={setIdentity} />
        <Field label="Peer ID">
          <input className="input" value={peer} onChange={(e) => setPeer(e.target.value)} placeholder="身份有默认绑定时可留空" />
        </Field>
        <Field label="消息内容">
          <input className="input" value={text} onChange={(e) => setText(e.target.value)} />
        </Field>
        <label className="flex items-center gap-1 text-xs">
          <input type="checkbox" checked={autoBind} onChange={(e) => setAutoBind(e.target.checked)} />
          自动绑定 Peer
        </label>
        <button type="submit" className="btn btn-primary" disabled={sending}>
          发送测试消息
        </button>
      </form>
      {result ? (
        <p data-testid="send-result" role={result.alert ? "alert" : "status"} className="text-sm">
          {result.text}
        </p>
      ) : null}
    </Card>
  );
}
