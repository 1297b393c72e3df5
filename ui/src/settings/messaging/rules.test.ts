import { describe, expect, it } from "vitest";
import { bindingRow, checkTestMessage, identityRow, messagingEnabled, messagingOverview, sendResultLine, wechatQr } from "./rules";

describe("outbound test result line", () => {
  it.each([
    [{ ok: true, attempted: 1, sent: 1 }, "已发送 1/1"],
    [{ ok: false, attempted: 2, sent: 1, reason: "feishu: bad token" }, "已发送 1/2 · feishu: bad token"],
    [
      { ok: false, attempted: 0, sent: 0, reason: "no peer is bound to /w; give peerId" },
      "已发送 0/0 · no peer is bound to /w; give peerId",
    ],
    [{ ok: true, reason: "   " }, "已发送 0/0"],
    [{ sent: "3", attempted: -1 }, "已发送 0/0"],
    [null, "已发送 0/0"],
  ])("%j", (answer, line) => {
    expect(sendResultLine(answer)).toBe(line);
  });
});

describe("messaging overview", () => {
  const health = {
    ok: true,
    json: {
      ok: true,
      channels: { feishu: { identities: 2 }, dingtalk: { identities: 1 }, wechat: { identities: 0 } },
      activity: { date: "2026-12-14", inbound: 5, outbound: 3 },
    },
  };

  it("sums identities over channels and takes today's counts as the router gives them", () => {
    expect(messagingOverview(health)).toEqual({ reachable: true, identities: 3, inbound: 5, outbound: 3, date: "2026-12-14" });
  });

  it.each([
    ["a failed answer", { ok: false, json: { code: "router_unavailable" } }],
    ["a body saying not ok", { ok: true, json: { ok: false } }],
    ["no answer", null],
  ])("is unreachable on %s", (_name, answer) => {
    expect(messagingOverview(answer)).toMatchObject({ reachable: false, identities: 0, inbound: 0, outbound: 0 });
  });

  it("reads the on/off switch only from the workspace configuration's messaging member", () => {
    expect(messagingEnabled({ quillion: { messaging: { enabled: true } } })).toBe(true);
    expect(messagingEnabled({ quillion: { messaging: { enabled: "true" } } })).toBe(false);
    expect(messagingEnabled({ messaging: { enabled: true } })).toBe(false);
    expect(messagingEnabled(null)).toBe(false);
  });
});

describe("identity and binding rows", () => {
  it.each([
    [
      "feishu",
      { id: "bot", appId: "cli_1", appSecret: "********", enabled: false, running: false, dmPolicy: "allowlist" },
      { id: "bot", enabled: false, running: false, access: "白名单", appId: "cli_1" },
    ],
    [
      "dingtalk",
      { id: "dt", clientId: "ding1", clientSecret: "********", running: true },
      { id: "dt", enabled: true, running: true, access: "默认", appId: "ding1" },
    ],
    [
      "wechat",
      { id: "wx", accountId: "acc@im.bot", dmPolicy: "custom" },
      { id: "wx", enabled: true, running: false, access: "custom", appId: "acc@im.bot" },
    ],
  ] as const)("%s identity", (platform, item, row) => {
    const shown = identityRow(platform, item);
    expect(shown).toEqual(row);
    expect(JSON.stringify(shown)).not.toContain("********");
  });

  it("shows a binding's members of the wrong type as empty", () => {
    expect(bindingRow({ channel: "feishu", identityId: null, peerId: { x: 1 }, directory: "/w", updatedAt: 10 }, 0)).toMatchObject({
      channel: "feishu",
      identity: null,
      peer: "",
      directory: "/w",
      updatedAt: 10,
    });
    expect(bindingRow({ updatedAt: "not a date" }, 1).updatedAt).toBeNull();
  });
});

describe("outbound test input", () => {
  it.each([
    [{ text: " ", peerId: "ou_1", identityId: "" }, false],
    [{ text: "hi", peerId: "", identityId: "" }, false],
    [{ text: "hi", peerId: "", identityId: "bot" }, true],
    [{ text: "hi", peerId: " ou_1 ", identityId: "" }, true],
  ])("%j", (input, ok) => {
    expect(checkTestMessage(input).ok).toBe(ok);
  });

  it("trims the peer and leaves it out when an identity routes the message", () => {
    expect(checkTestMessage({ text: "hi", peerId: " ou_1 ", identityId: "" })).toEqual({ ok: true, peerId: "ou_1" });
    expect(checkTestMessage({ text: "hi", peerId: "", identityId: "bot" })).toEqual({ ok: true, peerId: null });
  });
});

describe("WeChat QR code", () => {
  it.each([
    [{ qrcode: "data:image/png;base64,AAAA" }, { image: "data:image/png;base64,AAAA", text: null }],
    [{ qrcode: "https://example.test/qr.png?x=1" }, { image: "https://example.test/qr.png?x=1", text: null }],
    [
      { qrcode: "https://liteapp.weixin.qq.com/q/abc", qrcodeUrl: null },
      { image: null, text: "https://liteapp.weixin.qq.com/q/abc" },
    ],
    [
      { qrcode: "raw-ticket", qrcodeUrl: "https://liteapp.weixin.qq.com/q/abc" },
      { image: null, text: "https://liteapp.weixin.qq.com/q/abc" },
    ],
    [{ qrcode: "" }, { image: null, text: null }],
  ])("%j", (answer, shown) => {
    expect(wechatQr(answer)).toEqual(shown);
  });
});
