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
  let buffer = "";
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

  return {
    push(chunk: Uint8Array | string): SseEvent[] {
      let text = typeof chunk === "string" ? chunk : decoder.decode(chunk, { stream: true });
      // A "\r" that ended the last chunk may pair with a "\n" that starts this one.
      if (pendingCR && text.startsWith("\n")) text = text.slice(1);
      if (text === "") return [];
      pendingCR = text.endsWith("\r");
      buffer += text;
      const out: SseEvent[] = [];
      for (;;) {
        const match = /\r\n|\r|\n/.exec(buffer);
        if (!match) break;
        line(buffer.slice(0, match.index), out);
        buffer = buffer.slice(match.index + match[0].length);
      }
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
