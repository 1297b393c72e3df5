// Query clamps and the paging rule of job logs and job runs.

/** Lines of a job log to ask for: floored, 1..500, 200 when not a finite number. */
export function clampLogLines(lines?: number | null): number {
  if (typeof lines !== "number" || !Number.isFinite(lines)) return 200;
  return Math.min(500, Math.max(1, Math.floor(lines)));
}

/** Page of job runs to ask for: limit 1..100 (default 50), offset floored and at least 0. */
export function clampRunsPage(limit?: number | null, offset?: number | null): { limit: number; offset: number } {
  const l = typeof limit === "number" && Number.isFinite(limit) ? Math.min(100, Math.max(1, Math.floor(limit))) : 50;
  const o = typeof offset === "number" && Number.isFinite(offset) ? Math.max(0, Math.floor(offset)) : 0;
  return { limit: l, offset: o };
}

export interface JobRunsPage<Run = Record<string, unknown>> {
  runs: Run[];
  total: number;
  offset: number;
  limit: number;
  hasMore: boolean;
  nextOffset: number | null;
}

const num = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

/**
 * The page of runs from the server's answer, filling what it left out: `hasMore` when a full page came
 * back, `total` counted from the offset (one more when more exist), `nextOffset` after this page.
 */
export function runsPage<Run>(answer: unknown, asked: { limit: number; offset: number }): JobRunsPage<Run> {
  const record = (typeof answer === "object" && answer !== null ? answer : {}) as Record<string, unknown>;
  const runs = (Array.isArray(record.runs) ? record.runs : []) as Run[];
  const offset = num(record.offset) ? record.offset : asked.offset;
  const limit = num(record.limit) ? record.limit : asked.limit;
  const count = runs.length;
  const hasMore = typeof record.hasMore === "boolean" ? record.hasMore : count >= asked.limit;
  const total = num(record.total) ? record.total : asked.offset + count + (hasMore ? 1 : 0);
  const nextOffset = record.nextOffset === null || num(record.nextOffset) ? record.nextOffset : hasMore ? asked.offset + count : null;
  return { runs, total, offset, limit, hasMore, nextOffset };
}
