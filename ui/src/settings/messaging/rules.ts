type Json = Record<string, unknown>;

const record = (v: unknown): Json => (v && typeof v === "object" && !Array.isArray(v) ? (v as Json) : {});
const count = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? Math.floor(v) : 0);

/** The outbound test's result line: "已发送 {sent}/{attempted}", and the reason when the router gave one. */
export function sendResultLine(answer: unknown): string {
  const a = record(answer);
  const reason = typeof a.reason === "string" ? a.reason.trim() : "";
  return `已发送 ${count(a.sent)}/${count(a.attempted)}${reason ? ` · ${reason}` : ""}`;
}

/** Whether messaging is switched on in the server's workspace configuration. */
export function messagingEnabled(config: unknown): boolean {
  return record(record(record(config).quillion).messaging).enabled === true;
}

export interface MessagingOverview {
  reachable: boolean;
  identities: number;
  inbound: number;
  outbound: number;
  /** The day the counts are for, as the router names it, when it says. */
  date: string | null;
}

/**
 * The overview from the router's health answer: reachable only on an ok answer; identities summed over the
 * channels; today's counts as the router reports them (it resets them at its own midnight, so they are not
 * compared with this machine's date, which may be in another time zone).
 */
export function messagingOverview(health: { ok: boolean; json: unknown } | null | undefined): MessagingOverview {
  const body = record(health?.json);
  const reachable = !!health?.ok && body.ok !== false;
  let identities = 0;
  for (const channel of Object.values(record(body.channels))) identities += count(record(channel).identities);
  const activity = record(body.activity);
  return {
    reachable,
    identities,
    inbound: count(activity.inbound),
    outbound: count(activity.outbound),
    date: typeof activity.date === "string" ? activity.date : null,
  };
}

export type Platform = "feishu" | "dingtalk" | "wechat";

export interface IdentityRow {
  id: string;
  enabled: boolean;
  running: boolean;
  access: string;
  appId: string;
}

const ACCESS_TEXT: Record<string, string> = {
  open: "所有人",
  allowlist: "白名单",
  pairing: "配对",
  disabled: "已关闭",
};

/** One identity as a list shows it; secrets never reach this (the router masks them and they are not read). */
export function identityRow(platform: Platform, item: unknown): IdentityRow {
  const i = record(item);
  const text = (k: string) => {
    const v = i[k];
    return typeof v === "string" ? v : "";
  };
  const policy = text("dmPolicy");
  const appId = platform === "feishu" ? text("appId") : platform === "dingtalk" ? text("clientId") : text("accountId") || text("userId");
  return {
    id: text("id"),
    enabled: i.enabled !== false,
    running: i.running === true,
    access: policy ? (ACCESS_TEXT[policy] ?? policy) : "默认",
    appId: appId || "—",
  };
}

export type CheckedSend = { ok: true; peerId: string | null } | { ok: false; error: string };

/**
 * The outbound test before it is sent: a text, and a peer unless an identity is chosen (its own default
 * binding may route it).
 */
export function checkTestMessage(input: { text: string; peerId: string; identityId: string }): CheckedSend {
  if (!input.text.trim()) return { ok: false, error: "请输入测试消息内容。" };
  const peer = input.peerId.trim();
  if (!peer && !input.identityId.trim()) return { ok: false, error: "请填写 Peer ID，或选择一个已绑定默认 Peer 的身份。" };
  return { ok: true, peerId: peer || null };
}

export interface WechatQr {
  /** An image the page can show as it is. */
  image: string | null;
  /** Text to draw as a QR code. */
  text: string | null;
}

/** What the sign-in answer gives to show: a ready image (data or http URL of an image), else the text to encode. */
export function wechatQr(answer: unknown): WechatQr {
  const a = record(answer);
  const candidates = [a.qrcodeUrl, a.qrcode].filter((v): v is string => typeof v === "string" && v.trim() !== "").map((v) => v.trim());
  const image = candidates.find((v) => /^data:image\//i.test(v) || /^https?:\/\/\S+\.(png|jpe?g|gif|svg)(\?\S*)?$/i.test(v));
  if (image) return { image, text: null };
  return { image: null, text: candidates[0] ?? null };
}

export interface BindingRow {
  key: string;
  channel: string;
  identity: string | null;
  peer: string;
  directory: string;
  updatedAt: number | null;
}

/** A binding as the list shows it; members of the wrong type are shown empty rather than as "[object Object]". */
export function bindingRow(item: unknown, index: number): BindingRow {
  const b = record(item);
  const text = (k: string) => {
    const v = b[k];
    return typeof v === "string" ? v : "";
  };
  const when = typeof b.updatedAt === "number" ? b.updatedAt : typeof b.updatedAt === "string" ? Date.parse(b.updatedAt) : NaN;
  return {
    key: `${text("channel")}|${text("identityId")}|${text("peerId")}|${index}`,
    channel: text("channel"),
    identity: text("identityId") || null,
    peer: text("peerId"),
    directory: text("directory"),
    updatedAt: Number.isFinite(when) ? when : null,
  };
}
