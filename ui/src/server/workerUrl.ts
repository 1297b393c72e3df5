// A quillion-server exposes each workspace under "/w/{id}": these helpers move between a host URL and the
// URL of one of its workers.

const trimSlashes = (url: string) => url.replace(/\/+$/, "");

/** Trimmed, "http://" when no scheme is given, no trailing slashes. */
export function normalizeHostUrl(value: string | null | undefined): string {
  const trimmed = (value ?? "").trim();
  if (!trimmed) return "";
  const withScheme = /^[a-z][a-z0-9+.-]*:\/\//i.test(trimmed) ? trimmed : `http://${trimmed}`;
  return trimSlashes(withScheme);
}

function pathOf(url: string): string {
  try {
    return new URL(url).pathname;
  } catch {
    return url.replace(/^[a-z][a-z0-9+.-]*:\/\/[^/]*/i, "").replace(/[?#].*$/, "");
  }
}

function decode(segment: string): string {
  try {
    return decodeURIComponent(segment);
  } catch {
    return segment;
  }
}

/** The raw last segment when the path ends in "/w/{segment}", else null. */
function workerSegment(url: string): string | null {
  const segments = trimSlashes(pathOf(url)).split("/");
  if (segments.length < 3 || segments[segments.length - 2] !== "w") return null;
  return segments[segments.length - 1] || null;
}

/** The worker id of a URL ending in "/w/{id}" (percent-decoded), else null. */
export function workerIdFromUrl(url: string | null | undefined): string | null {
  const segment = url?.trim() ? workerSegment(url.trim()) : null;
  return segment ? decode(segment) : null;
}

/** The URL without a trailing "/w/{id}" (and without trailing slashes). */
export function stripWorkerPart(url: string): string {
  const trimmed = trimSlashes(url.trim());
  if (!workerSegment(trimmed)) return trimmed;
  return trimSlashes(trimmed.slice(0, trimmed.lastIndexOf("/w/")));
}

/** The worker URL of `id` on the host; a URL that already ends in "/w/{something}" is kept. */
export function buildWorkerUrl(hostUrl: string, id: string): string {
  const host = normalizeHostUrl(hostUrl);
  if (workerSegment(host)) return host;
  return `${host}/w/${encodeURIComponent(id)}`;
}
