import { Link } from "@tanstack/react-router";
import { memo } from "react";
import { useStore } from "zustand";
import type { EngineConnection } from "../engine/connection";
import { ATTACH_TEXT, canvasJpegEncoder, type JpegEncoder } from "./composer/attachments";
import { FileChooser } from "./composer/FileChooser";
import { ModelPicker } from "./composer/ModelPicker";
import { noticeStore } from "./composer/notice";
import { Picker, PICKER_ID } from "./composer/Picker";
import { useComposer } from "./composer/useComposer";
import type { ChatActions } from "./contracts";

export const COMPOSER_LABEL = "给 Lanterna 发送消息";

export interface ComposerProps {
  connection: EngineConnection | null;
  /** null: a new session, created when the first message is sent. */
  sessionId: string | null;
  /** Paths the shown messages referenced, newest first, for the mention picker (see recentFiles). */
  recentFiles: string[];
  actions: ChatActions;
  /** Re-encodes large images; the browser's canvas by default. */
  encodeJpeg?: JpegEncoder;
}

/** The prompt box. It re-renders only when its own props change, not with every streamed frame of the list. */
export const Composer = memo(function Composer({
  connection,
  sessionId,
  recentFiles,
  actions,
  encodeJpeg = canvasJpegEncoder,
}: ComposerProps) {
  const notice = useStore(noticeStore, (s) => s.notice);
  const c = useComposer({ connection, sessionId, recentFiles, actions, encodeJpeg });
  const controlsDisabled = !connection;

  return (
    <div className="relative rounded-xl border border-[var(--border)] bg-[var(--panel)] p-2 shadow-sm">
      {c.pickerOpen ? <Picker items={c.items} highlighted={c.highlighted} onApply={c.apply} onHighlight={c.setHighlighted} /> : null}
      {notice ? (
        <div
          role="status"
          data-tone={notice.tone}
          className="mb-2 flex items-center gap-2 rounded-md bg-[var(--hover)] px-2 py-1 text-xs data-[tone=error]:text-red-600 data-[tone=warning]:text-amber-700"
        >
          <span className="flex-1">
            {notice.title}
            {notice.description ? <span className="text-[var(--muted)]"> {notice.description}</span> : null}
          </span>
          {notice.action ? (
            <button type="button" className="chip" onClick={notice.action.run}>
              {notice.action.label}
            </button>
          ) : null}
        </div>
      ) : null}
      {c.command || c.mentions.length > 0 || c.pastes.length > 0 ? (
        <div className="mb-1 flex flex-wrap gap-1">
          {c.command ? (
            <span className="inline-flex items-center gap-1 rounded-md bg-[var(--hover)] px-2 py-0.5 text-xs font-medium">
              {c.command.label}
              <button type="button" aria-label={`移除 ${c.command.label}`} onClick={c.removeCommand}>
                <span aria-hidden>✕</span>
              </button>
            </span>
          ) : null}
          {c.mentions.map((m) => (
            <span key={`${m.kind}:${m.value}`} className="inline-flex items-center gap-1 rounded-md bg-[var(--hover)] px-2 py-0.5 text-xs">
              {m.label}
              <button type="button" aria-label={`移除 ${m.label}`} onClick={() => c.removeMention(m)}>
                <span aria-hidden>✕</span>
              </button>
            </span>
          ))}
          {c.pastes.map((p) => (
            <span
              key={p.id}
              role="group"
              aria-label={p.label}
              className="inline-flex items-center gap-1 rounded-md border border-[var(--border)] px-2 py-0.5 text-xs"
            >
              {p.label} · {p.lines} 行
              <button type="button" className="chip" onClick={() => c.expandPaste(p.id)}>
                展开
              </button>
              <button type="button" className="chip" onClick={() => c.removePaste(p.id)}>
                移除
              </button>
            </span>
          ))}
        </div>
      ) : null}
      {c.attachments.length > 0 || c.links.length > 0 ? (
        <ul aria-label="附件" className="mb-1 flex flex-wrap gap-2">
          {c.attachments.map((a) => (
            <li key={a.id} className="flex items-center gap-1 rounded-md border border-[var(--border)] px-1.5 py-1 text-xs">
              {a.previewUrl ? <img src={a.previewUrl} alt="" className="h-8 w-8 rounded object-cover" /> : null}
              <span className="max-w-40 truncate">{a.name}</span>
              <button type="button" aria-label={`移除附件 ${a.name}`} onClick={() => c.removeAttachment(a)}>
                <span aria-hidden>✕</span>
              </button>
            </li>
          ))}
          {c.links.map((l) => (
            <li key={l.id} className="flex items-center gap-1 rounded-md border border-[var(--border)] px-1.5 py-1 text-xs" title={l.link}>
              <span aria-hidden className="text-[var(--muted)]">
                ⎘
              </span>
              <span className="max-w-40 truncate">{l.name}</span>
              <button type="button" aria-label={`移除附件 ${l.name}`} onClick={() => c.removeLink(l)}>
                <span aria-hidden>✕</span>
              </button>
            </li>
          ))}
        </ul>
      ) : null}
      <textarea
        ref={c.area}
        aria-label={COMPOSER_LABEL}
        aria-controls={c.pickerOpen ? PICKER_ID : undefined}
        aria-activedescendant={c.activeOption}
        aria-autocomplete="list"
        className="block max-h-[33vh] min-h-16 w-full resize-none bg-transparent p-1 text-sm outline-none"
        placeholder="输入任务，或使用 / 查找命令、@ 引用文件与 Agents。"
        value={c.text}
        onChange={c.onChange}
        onSelect={c.refreshTrigger}
        onBlur={c.closePicker}
        onKeyDown={c.onKeyDown}
        onCompositionStart={() => c.composition.start()}
        onCompositionEnd={() => c.composition.end()}
        onPaste={c.onPaste}
        onDrop={c.onDrop}
      />
      <div className="mt-1 flex flex-wrap items-center gap-1">
        <button type="button" className="icon-btn" aria-label="添加附件" onClick={() => c.fileInput.current?.click()}>
          <span aria-hidden>+</span>
        </button>
        <button type="button" className="chip" onClick={() => c.inboxInput.current?.click()} disabled={controlsDisabled}>
          {ATTACH_TEXT.uploadAction}
        </button>
        <FileChooser ref={c.fileInput} label="选择附件文件" onFiles={(files) => void c.addFiles(files, false)} />
        <FileChooser ref={c.inboxInput} label="选择上传到共享收件箱的文件" onFiles={(files) => void c.uploadToInbox(files)} />
        <select
          aria-label="智能体"
          className="chip bg-transparent"
          disabled={controlsDisabled || c.agentsPending || c.running}
          value={c.controls.agent ?? ""}
          onChange={(e) => c.chooseAgent(e.target.value || null)}
        >
          <option value="">默认智能体</option>
          {c.primaryAgents.map((a) => (
            <option key={a.name} value={a.name}>
              {a.name}
            </option>
          ))}
        </select>
        <ModelPicker
          models={c.modelList}
          current={c.model}
          disabled={controlsDisabled || c.modelsPending || c.modelList.length === 0}
          onChoose={c.chooseModel}
        />
        {!controlsDisabled && !c.modelsPending && c.modelList.length === 0 ? (
          // With no usable model nothing can be sent: point at where one is connected.
          <Link to="/settings/$section" params={{ section: "general" }} hash="providers" className="chip" title="没有可用的模型">
            没有可用的模型 · 连接模型服务
          </Link>
        ) : null}
        {c.reasoning.length > 1 ? (
          <select
            aria-label="推理强度"
            className="chip bg-transparent"
            value={c.controls.variant ?? ""}
            onChange={(e) => c.chooseVariant(e.target.value || null)}
          >
            {c.reasoning.map((o) => (
              <option key={o.value ?? ""} value={o.value ?? ""}>
                {o.label}
              </option>
            ))}
          </select>
        ) : null}
        <span className="flex-1" />
        {c.running ? (
          <button
            type="button"
            className="btn"
            disabled={actions.interruptionBusy}
            onClick={() => sessionId && void actions.stop(sessionId)}
          >
            停止
          </button>
        ) : (
          <button type="button" className="btn btn-primary" disabled={!c.ready || c.sending} onClick={() => void c.send()}>
            发送
          </button>
        )}
      </div>
    </div>
  );
});
