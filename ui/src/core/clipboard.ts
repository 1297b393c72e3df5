/** Copies trimmed text: the clipboard interface first, then a hidden text area and the copy command. */
export async function copyText(text: string, doc: Document | null = globalThis.document ?? null): Promise<void> {
  const value = text.trim();
  if (!value) throw new Error("Nothing to copy.");
  const clipboard = globalThis.navigator?.clipboard;
  if (clipboard?.writeText) {
    try {
      await clipboard.writeText(value);
      return;
    } catch {
      // fall through to the copy command
    }
  }
  if (!doc) throw new Error("Clipboard is unavailable in this environment.");
  const area = doc.createElement("textarea");
  area.value = value;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  area.style.left = "-9999px";
  doc.body.appendChild(area);
  let ok: boolean;
  try {
    area.select();
    ok = typeof doc.execCommand === "function" && doc.execCommand("copy");
  } catch {
    ok = false;
  } finally {
    area.remove();
  }
  if (!ok) throw new Error("Clipboard write was rejected.");
}
