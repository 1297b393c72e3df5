import { describe, expect, it } from "vitest";
import { cronText, loadSchedule, scheduleInWords, type Schedule } from "./schedule";

describe("cron text of an editor schedule", () => {
  const cases: [string, Schedule, string][] = [
    ["workdays at 09:00", { mode: "daily", time: "09:00", days: [1, 2, 3, 4, 5] }, "0 9 * * 1,2,3,4,5"],
    ["all seven days", { mode: "daily", time: "09:00", days: [0, 1, 2, 3, 4, 5, 6] }, "0 9 * * *"],
    ["Sunday written last whatever the pick order", { mode: "daily", time: "18:30", days: [0, 6, 1] }, "30 18 * * 1,6,0"],
    ["every hour", { mode: "interval", hours: 1 }, "0 */1 * * *"],
    ["every 6 hours", { mode: "interval", hours: 6 }, "0 */6 * * *"],
  ];
  it.each(cases)("%s", (_name, schedule, cron) => {
    expect(cronText(schedule)).toBe(cron);
    // What the editor writes it can open again unchanged.
    const loaded = loadSchedule(cron);
    expect(loaded.kind).toBe("editable");
    if (loaded.kind === "editable") expect(cronText(loaded.schedule)).toBe(cron);
  });
});

describe("opening a stored cron", () => {
  const cases: [string, unknown, "editable" | "custom" | "invalid"][] = [
    ["a day of the month", "15 9 1 * *", "custom"],
    ["a month", "0 9 * 6 *", "custom"],
    ["minute step", "*/5 * * * *", "custom"],
    ["interval at minute 30", "30 */2 * * *", "custom"],
    ["interval beyond a day", "0 */25 * * *", "custom"],
    ["weekday range", "0 9 * * 1-5", "editable"],
    ["seven as Sunday", "0 9 * * 7", "editable"],
    ["four fields", "0 9 * *", "invalid"],
    ["words", "every day", "invalid"],
    ["empty", "", "invalid"],
    ["not text", 42, "invalid"],
  ];
  it.each(cases)("%s", (_name, cron, kind) => {
    expect(loadSchedule(cron).kind).toBe(kind);
  });
});

describe("schedule in words", () => {
  const cases: [string, string][] = [
    ["0 9 * * 1,2,3,4,5", "工作日 09:00"],
    ["0 9 * * 1-5", "工作日 09:00"],
    ["0 9 * * *", "每天 09:00"],
    ["0 9 * * 0-6", "每天 09:00"],
    ["5 21 * * 6,0", "周末 21:05"],
    ["5 21 * * 6,7", "周末 21:05"],
    ["0 8 * * 1,3", "周一、周三 08:00"],
    ["0 8 * * 7", "周日 08:00"],
    ["0 */1 * * *", "每小时"],
    ["0 */6 * * *", "每 6 小时"],
    ["15 9 1 * *", "自定义调度"],
    ["nonsense", "自定义调度"],
  ];
  it.each(cases)("%s → %s", (cron, words) => {
    expect(scheduleInWords(cron)).toBe(words);
  });
});
