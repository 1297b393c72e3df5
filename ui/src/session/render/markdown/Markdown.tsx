import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { copyText } from "../../../core/clipboard";
import { markSend, sendMarkPending } from "../../../core/sendMarks";
import { toast } from "../../../core/toasts";
import { useRenderEnv, type RenderEnv } from "../env";
import { markQuery } from "../marks";
import { enhanceSettled, loadRemoteImage, placeRemoteImages } from "./enhance";
import { IncrementalBlocks } from "./incremental";
import type { MarkdownBlock } from "./lexer";
import { renderBlockHtml } from "./render";
import "./markdown.css";

interface BlockProps {
  block: MarkdownBlock;
  /** The block may still change (last block of a streaming text): heavy work waits. */
  settled: boolean;
  query: string;
}

const Block = memo(function Block({ block, settled, query }: BlockProps) {
  const html = useMemo(() => renderBlockHtml(block), [block]);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    placeRemoteImages(el);
    if (!settled) return;
    let current = true;
    enhanceSettled(el, () => current);
    return () => {
      current = false;
    };
  }, [html, settled]);
  useEffect(() => {
    const el = ref.current;
    if (!el || !query) return;
    return markQuery(el, query);
  }, [html, query]);
  return <div ref={ref} className="md-block" dangerouslySetInnerHTML={{ __html: html }} />;
});

function activate(target: HTMLElement, env: RenderEnv): boolean {
  const copy = target.closest<HTMLElement>("[data-copy-code]");
  if (copy) {
    const code = copy.closest(".md-code")?.querySelector("pre")?.textContent ?? "";
    copyText(code).then(
      () => {
        copy.textContent = "已复制";
        setTimeout(() => (copy.textContent = "复制"), 1400);
      },
      () => toast.error("复制失败。"),
    );
    return true;
  }
  const remote = target.closest<HTMLElement>(".md-remote-image-load");
  if (remote) {
    loadRemoteImage(remote);
    return true;
  }
  const local = target.closest<HTMLElement>("[data-local-path]");
  if (local) {
    env.openLocalPath(local.getAttribute("data-local-path") ?? "");
    return true;
  }
  const link = target.closest<HTMLAnchorElement>("a[href]");
  if (link) {
    const href = link.getAttribute("href") ?? "";
    if (href.startsWith("#")) return false;
    if (/^(https?:|mailto:)/i.test(href)) env.openLink(href);
    else if (!/^[a-z][a-z0-9+.-]*:/i.test(href) || /^file:/i.test(href)) env.openLocalPath(href.replace(/^file:\/\//i, ""));
    return true;
  }
  return false;
}

export interface MarkdownProps {
  text: string;
  streaming?: boolean;
  query?: string;
  className?: string;
}

/** Markdown of a growing text: top-level blocks render once each; only the tail is re-lexed. */
export const Markdown = memo(function Markdown({ text, streaming = false, query = "", className }: MarkdownProps) {
  const [incremental] = useState(() => new IncrementalBlocks());
  const blocks = useMemo(() => incremental.update(text.replace(/\r\n?/g, "\n")), [incremental, text]);
  const env = useRenderEnv();
  const first = streaming && text !== "" && sendMarkPending("markdown-first");
  useLayoutEffect(() => {
    if (first) markSend("markdown-first");
  }, [first]);
  const onClick = (e: MouseEvent<HTMLDivElement>) => {
    if (e.target instanceof HTMLElement && activate(e.target, env)) e.preventDefault();
  };
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key !== "Enter" && e.key !== " ") return;
    if (e.target instanceof HTMLElement && e.target.hasAttribute("data-local-path") && activate(e.target, env)) e.preventDefault();
  };
  return (
    // Clicks are delegated: links, copy buttons and local paths live inside sanitised HTML.
    <div className={`md ${className ?? ""}`} onClick={onClick} onKeyDown={onKeyDown}>
      {blocks.map((block, i) =>
        // Blank runs between blocks render nothing; their index still keys the blocks after them.
        block.tokens && block.raw.trim() === "" ? null : (
          <Block key={i} block={block} settled={!streaming || i < blocks.length - 1} query={query} />
        ),
      )}
    </div>
  );
});
