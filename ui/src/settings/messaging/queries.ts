import { queryOptions } from "@tanstack/react-query";
import type { QuillionServerClient } from "../../server/client";
import type { ServerScope } from "../../server/scope";
import type { Platform } from "./rules";

export interface MessagingTarget {
  server: QuillionServerClient;
  scope: ServerScope;
}

export const messagingKey = (t: MessagingTarget) => ["settings", "messaging", t.scope.baseUrl, t.scope.workspaceId] as const;

// Each part is its own query, so a router that is down still leaves the server's own answers on screen.
export const messagingConfigQuery = (t: MessagingTarget) =>
  queryOptions({
    queryKey: [...messagingKey(t), "config"],
    staleTime: 0,
    queryFn: () => t.server.getConfig(t.scope.workspaceId),
  });

export const messagingHealthQuery = (t: MessagingTarget) =>
  queryOptions({
    queryKey: [...messagingKey(t), "health"],
    staleTime: 0,
    queryFn: () => t.server.messagingHealth(t.scope.workspaceId),
  });

export const identitiesQuery = (t: MessagingTarget, platform: Platform) =>
  queryOptions({
    queryKey: [...messagingKey(t), "identities", platform],
    staleTime: 0,
    queryFn: async () => {
      const id = t.scope.workspaceId;
      const answer =
        platform === "feishu"
          ? await t.server.listFeishuIdentities(id)
          : platform === "dingtalk"
            ? await t.server.listDingTalkIdentities(id)
            : await t.server.listWechatIdentities(id);
      return Array.isArray(answer?.items) ? answer.items : [];
    },
  });

export const bindingsQuery = (t: MessagingTarget) =>
  queryOptions({
    queryKey: [...messagingKey(t), "bindings"],
    staleTime: 0,
    queryFn: async () => {
      const answer = await t.server.listBindings(t.scope.workspaceId);
      return Array.isArray(answer?.items) ? answer.items : [];
    },
  });

export const PLATFORMS: Platform[] = ["feishu", "dingtalk", "wechat"];
