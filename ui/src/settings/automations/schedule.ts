// Schedules as the editor knows them (daily at a time on chosen weekdays, or every n hours) and their cron text.

/** Weekdays in cron numbering: 0 Sunday … 6 Saturday. */
export type Weekday = 0 | 1 | 2 | 3 | 4 | 5 | 6;

export type Schedule = { mode: "daily"; time: string; days: Weekday[] } | { mode: "interval"; hours: number };

/** What a stored cron opens as in the editor. */
export type LoadedSchedule = { kind: "editable"; schedule: Schedule } | { kind: "custom" } | { kind: "invalid" };

export const WEEKDAY_NAMES = ["周日", "周一", "周二", "周三", "周四", "周五", "周六"] as const;
/** The order days are written and shown in: Monday first, Sunday last. */
export const WEEK_ORDER: Weekday[] = [1, 2, 3, 4, 5, 6, 0];
const WORKDAYS: Weekday[] = [1, 2, 3, 4, 5];

const TIME = /^([01]\d|2[0-3]):([0-5]\d)$/;

export function validTime(time: string): boolean {
  return TIME.test(time);
}

export function cronText(schedule: Schedule): string {
  if (schedule.mode === "interval") return `0 */${schedule.hours} * * *`;
  const [hour, minute] = schedule.time.split(":").map(Number);
  const days = WEEK_ORDER.filter((d) => schedule.days.includes(d));
  return `${minute} ${hour} * * ${days.length === 7 ? "*" : days.join(",")}`;
}

const FIELD_NUMBER = /^\d{1,2}$/;

/** The weekday set of a cron day-of-week field, with ranges and 7 as Sunday; null when it is not one. */
export function parseWeekdays(field: string): Weekday[] | null {
  if (field === "*") return [...WEEK_ORDER];
  const days = new Set<Weekday>();
  for (const part of field.split(",")) {
    const range = /^(\d)(?:-(\d))?$/.exec(part);
    if (!range) return null;
    const from = Number(range[1]);
    const to = range[2] === undefined ? from : Number(range[2]);
    if (from > 7 || to > 7 || to < from) return null;
    for (let d = from; d <= to; d++) days.add((d % 7) as Weekday);
  }
  return WEEK_ORDER.filter((d) => days.has(d));
}

function inRange(text: string, max: number): number | null {
  if (!FIELD_NUMBER.test(text)) return null;
  const n = Number(text);
  return n <= max ? n : null;
}

/** A five-field cron whose fields are each plausible (numbers, ranges, lists, steps or "*"). */
function wellFormed(fields: string[]): boolean {
  return fields.length === 5 && fields.every((f) => /^(\*|\d+(-\d+)?)(\/\d+)?(,(\*|\d+(-\d+)?)(\/\d+)?)*$/.test(f));
}

export function loadSchedule(cron: unknown): LoadedSchedule {
  if (typeof cron !== "string") return { kind: "invalid" };
  const fields = cron.trim().split(/\s+/);
  if (!wellFormed(fields)) return { kind: "invalid" };
  const [minute, hour, dom, month, dow] = fields;
  const interval = /^\*\/(\d{1,2})$/.exec(hour);
  if (minute === "0" && interval && dom === "*" && month === "*" && dow === "*") {
    const hours = Number(interval[1]);
    if (hours >= 1 && hours <= 24) return { kind: "editable", schedule: { mode: "interval", hours } };
    return { kind: "custom" };
  }
  const m = inRange(minute, 59);
  const h = inRange(hour, 23);
  const days = parseWeekdays(dow);
  if (m === null || h === null || dom !== "*" || month !== "*" || !days || days.length === 0) return { kind: "custom" };
  const time = `${String(h).padStart(2, "0")}:${String(m).padStart(2, "0")}`;
  return { kind: "editable", schedule: { mode: "daily", time, days } };
}

const sameDays = (a: Weekday[], b: Weekday[]) => a.length === b.length && b.every((d) => a.includes(d));

export function scheduleInWords(cron: unknown): string {
  const loaded = loadSchedule(cron);
  if (loaded.kind !== "editable") return "自定义调度";
  const s = loaded.schedule;
  if (s.mode === "interval") return s.hours === 1 ? "每小时" : `每 ${s.hours} 小时`;
  if (s.days.length === 7) return `每天 ${s.time}`;
  if (sameDays(s.days, WORKDAYS)) return `工作日 ${s.time}`;
  if (sameDays(s.days, [6, 0])) return `周末 ${s.time}`;
  return `${s.days.map((d) => WEEKDAY_NAMES[d]).join("、")} ${s.time}`;
}
