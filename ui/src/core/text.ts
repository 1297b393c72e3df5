/** Collapses whitespace and cuts to the limit with an ellipsis. */
export function shortenText(text: string, limit = 72): string {
  const flat = text.replace(/\s+/g, " ");
  const chars = Array.from(flat);
  if (chars.length <= limit) return flat;
  return chars.slice(0, Math.max(0, limit - 1)).join("") + "…";
}

const dateTime = new Intl.DateTimeFormat("zh-CN", {
  month: "numeric",
  day: "numeric",
  hour: "2-digit",
  minute: "2-digit",
  hour12: false,
});

export function formatDateTime(ms: number): string {
  return dateTime.format(new Date(ms));
}
