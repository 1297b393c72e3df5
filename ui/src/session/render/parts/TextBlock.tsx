import { memo } from "react";
import { markSend } from "../../../core/sendMarks";
import { Markdown } from "../markdown/Markdown";
import { useSmoothText } from "../useSmoothText";

/** Assistant text: revealed smoothly while streaming and rendered as markdown. */
export const AssistantText = memo(function AssistantText({
  sourceKey,
  text,
  streaming,
  query,
}: {
  sourceKey: string;
  text: string;
  streaming: boolean;
  query: string;
}) {
  const shown = useSmoothText(sourceKey, text, streaming);
  if (streaming && shown) markSend("reveal-first");
  return <Markdown text={shown} streaming={streaming} query={query} />;
});

/** Pieces of `text` with the occurrences of `query` (case-insensitive) flagged. */
export function splitByQuery(text: string, query: string): { text: string; hit: boolean }[] {
  const needle = query.trim().toLowerCase();
  if (!needle) return [{ text, hit: false }];
  const lower = text.toLowerCase();
  const out: { text: string; hit: boolean }[] = [];
  let at = 0;
  for (let i = lower.indexOf(needle); i >= 0; i = lower.indexOf(needle, i + needle.length)) {
    if (i > at) out.push({ text: text.slice(at, i), hit: false });
    out.push({ text: text.slice(i, i + needle.length), hit: true });
    at = i + needle.length;
  }
  if (at < text.length) out.push({ text: text.slice(at), hit: false });
  return out;
}

/** User text as typed: line breaks kept, no markup. */
export const PlainText = memo(function PlainText({ text, query }: { text: string; query: string }) {
  return (
    <div className="text-sm leading-relaxed break-words whitespace-pre-wrap">
      {splitByQuery(text, query).map((piece, i) =>
        piece.hit ? (
          <mark key={i} className="lt-search-mark">
            {piece.text}
          </mark>
        ) : (
          piece.text
        ),
      )}
    </div>
  );
});
