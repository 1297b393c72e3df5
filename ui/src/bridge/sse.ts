export interface SseEvent {
  event: string;
  data: string;
  /** The stream's last event id at this event, when it gave one. */
  id?: string;
}

/** What outlives one connection: the last event id and the retry delay the stream asked for. */
export interface SseState {
  lastEventId: string | null;
  retryMs: number;
}

/**
 * Incremental parser for `text/event-stream`: chunks may split lines and events anywhere.
 * Returns the events completed by each pushed chunk; "id:" and "retry:" go to `state`.
 */
export function createSseParser(state: SseState = { lastEventId: null, retryMs: 0 }) {
  let pendingCR = false;
  let event = "";
  let data: string[] = [];
  const decoder = new TextDecoder();

  function line(text: string, out: SseEvent[]) {
    if (text === "") {
      if (data.length > 0) {
        const id = state.lastEventId;
        out.push({ event: event || "message", data: data.join("\n"), ...(id !== null ? { id } : {}) });
      }
      event = "";
      data = [];
      return;
    }
    if (text.startsWith(":")) return;
    const colon = text.indexOf(":");
    const field = colon < 0 ? text : text.slice(0, colon);
    let value = colon < 0 ? "" : text.slice(colon + 1);
    if (value.startsWith(" ")) value = value.slice(1);
    if (field === "event") event = value;
    else if (field === "data") data.push(value);
    else if (field === "id") {
      if (!value.includes("\0")) state.lastEventId = value;
    } else if (field === "retry" && /^\d+$/.test(value.trim())) {
      state.retryMs = Number.parseInt(value.trim(), 10);
    }
  }

  // The unfinished line's pieces: joined once its end arrives, so a long line split over many chunks is not
  // copied and searched again with every chunk.
  let partial: string[] = [];

  return {
    push(chunk: Uint8Array | string): SseEvent[] {
      let text = typeof chunk === "string" ? chunk : decoder.decode(chunk, { stream: true });
      // A "\r" that ended the last chunk may pair with a "\n" that starts this one.
      if (pendingCR && text.startsWith("\n")) text = text.slice(1);
      if (text === "") return [];
      pendingCR = text.endsWith("\r");
      const out: SseEvent[] = [];
      let start = 0;
      let lf = text.indexOf("\n");
      let cr = text.indexOf("\r");
      while (lf !== -1 || cr !== -1) {
        let end: number;
        let next: number;
        if (cr !== -1 && (lf === -1 || cr < lf)) {
          end = cr;
          next = text.charCodeAt(cr + 1) === 10 ? cr + 2 : cr + 1;
        } else {
          end = lf;
          next = lf + 1;
        }
        const piece = text.slice(start, end);
        if (partial.length > 0) {
          partial.push(piece);
          line(partial.join(""), out);
          partial = [];
        } else {
          line(piece, out);
        }
        start = next;
        if (lf !== -1 && lf < start) lf = text.indexOf("\n", start);
        if (cr !== -1 && cr < start) cr = text.indexOf("\r", start);
      }
      if (start < text.length) partial.push(text.slice(start));
      return out;
    },
  };
}

/** An event's data read as JSON, or the text itself when it is not JSON. */
export function parseEventData(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}
