import type { RunRetry } from "../../core/store/runStatus";

export interface RetryLines {
  title: string;
  /** When the next attempt goes, in the person's words. */
  next: string;
  /** The provider's error as the engine reported it, or null. */
  error: string | null;
}

/** What the retry notice says at `now`: the attempt, the wait until the next one, and the provider's error. */
export function retryLines(retry: RunRetry, now: number): RetryLines {
  const title = retry.attempt > 0 ? `模型请求失败，正在重试（第 ${retry.attempt} 次）` : "模型请求失败，正在重试";
  const seconds = retry.next === null ? 0 : Math.ceil((retry.next - now) / 1000);
  const next = seconds > 0 ? `${seconds} 秒后再次尝试。点“停止”可结束本次回复。` : "正在再次尝试。点“停止”可结束本次回复。";
  return { title, next, error: retry.message || null };
}
