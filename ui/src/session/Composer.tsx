import { useQuery, useQueryClient } from "@tanstack/react-query";
import { memo, useCallback, useEffect, useMemo, useRef, useState, type ClipboardEvent, type DragEvent, type KeyboardEvent } from "react";
import { useStore } from "zustand";
import type { EngineConnection } from "../engine/connection";
import { interfaceStore, useInterface } from "../core/store/appStore";
import { chooseRequest, modelRefText } from "./api/model";
import { agentsQuery, commandsQuery, configQuery, filesQuery, modelsQuery, providersQuery } from "./api/queries";
import {
  ATTACH_TEXT,
  canvasJpegEncoder,
  insertLinks,
  isAccepted,
  looksLikeLocalPath,
  oversizeMessage,
  prepareImage,
  sortFiles,
  toAttachment,
  type JpegEncoder,
} from "./composer/attachments";
import { applyItem, assembleSentText, canSend, removeLastChip, type CommandChip, type MentionChip } from "./composer/chips";
import { loadDraft, peekCarriedText, saveDraft, takeCarriedText } from "./composer/drafts";
import { FileChooser } from "./composer/FileChooser";
import { linkFiles, type InboxUploader } from "./composer/inbox";
import { mentionItems, orderedItems, slashItems, type PickerItem } from "./composer/items";
import { composerKeyAction, createCompositionTracker, wrapIndex } from "./composer/keys";
import { ModelPicker } from "./composer/ModelPicker";
import { findModel, modelRef, reasoningOptions, variantAfterModelChange } from "./composer/models";
import { clearNotice, FOCUS_PROMPT_EVENT, noticeStore, showNotice } from "./composer/notice";
import { Picker, PICKER_ID, optionId } from "./composer/Picker";
import { collapsePaste, expandAllPastes, expandPaste, prunePastes, removePaste, shouldCollapse } from "./composer/pastes";
import { detectTrigger, type Trigger } from "./composer/triggers";
import { NO_CONNECTION } from "../workbench/routes";
import type { Attachment, ChatActions, CollapsedPaste, ModelOption } from "./contracts";
import { runsElsewhere, serverClient, workspaceServerScope } from "./screen/serverScope";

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
export const Composer = memo(function Composer({ connection, sessionId, recentFiles: recent, actions, encodeJpeg = canvasJpegEncoder }: ComposerProps) {
  const qc = useQueryClient();
  const text = useInterface((s) => s.composer.text);
  const activeRun = useInterface((s) => s.composer.activeRunSessionId);
  const controls = useInterface((s) =>
    sessionId ? (s.composer.sessionControls[sessionId] ?? s.composer.draftControls) : s.composer.draftControls,
  );
  const notice = useStore(noticeStore, (s) => s.notice);

  const [command, setCommand] = useState<CommandChip | null>(null);
  const [mentions, setMentions] = useState<MentionChip[]>([]);
  const [attachments, setAttachments] = useState<Attachment[]>([]);
  const [trigger, setTrigger] = useState<Trigger | null>(null);
  const [highlighted, setHighlighted] = useState(0);
  const [sending, setSending] = useState(false);
  const area = useRef<HTMLTextAreaElement>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const inboxInput = useRef<HTMLInputElement>(null);
  const composition = useMemo(() => createCompositionTracker(), []);

  const workspaceId = connection?.workspace.id ?? "";
  const c = connection ?? NO_CONNECTION;
  const agents = useQuery({ ...agentsQuery(c), enabled: connection !== null });
  const commands = useQuery({ ...commandsQuery(c), enabled: connection !== null });
  const models = useQuery({ ...modelsQuery(c), enabled: connection !== null });
  const providers = useQuery({ ...providersQuery(c), enabled: connection !== null });
  const config = useQuery({ ...configQuery(c), enabled: connection !== null });
  const fileQuery = trigger?.kind === "mention" ? trigger.query : "";
  const files = useQuery({ ...filesQuery(c, fileQuery), enabled: connection !== null && fileQuery.length > 0 });

  const modelList = useMemo(() => models.data ?? [], [models.data]);
  // Without a choice the request falls back to the engine's configured or default model; show that one.
  const fallbackRef = useMemo(() => {
    if (!providers.data) return null;
    const chosen = chooseRequest({
      controls: {},
      config: config.data ?? null,
      providers: providers.data,
      agents: [],
      remembered: [],
    }).model;
    return chosen ? modelRefText(chosen) : null;
  }, [providers.data, config.data]);
  const model = findModel(modelList, controls.modelRef ?? fallbackRef) ?? modelList[0] ?? null;
  const reasoning = reasoningOptions(model);
  const running = sessionId !== null && activeRun === sessionId;
  const primaryAgents = (agents.data ?? []).filter((a) => a.mode !== "subagent" && !a.hidden);

  const items: PickerItem[] = useMemo(() => {
    if (!trigger) return [];
    if (trigger.kind === "slash") return orderedItems(slashItems(commands.data ?? [], trigger.query));
    return orderedItems(
      mentionItems({ agents: agents.data ?? [], recent, workspaceFiles: files.data ?? [], query: trigger.query }),
    );
  }, [trigger, commands.data, agents.data, recent, files.data]);
  const pickerOpen = trigger !== null;

  // The screen keys the composer by workspace and session, so each mounts with that session's draft.
  const [initial] = useState(() => {
    const carried = peekCarriedText();
    const draft = loadDraft(workspaceId, sessionId);
    return { text: carried ?? draft?.text ?? "", pastes: carried !== null ? [] : (draft?.pastes ?? []) };
  });
  const [pastes, setPastes] = useState<CollapsedPaste[]>(initial.pastes);
  useEffect(() => {
    takeCarriedText();
    const s = interfaceStore().getState();
    s.setComposerMode("prompt");
    s.setComposerText(initial.text);
  }, [initial]);

  const commit = useCallback(
    (next: string, nextPastes: CollapsedPaste[] = pastes, caret?: number) => {
      const kept = prunePastes(next, nextPastes);
      interfaceStore().getState().setComposerText(next);
      setPastes(kept);
      saveDraft(workspaceId, sessionId, { text: next, pastes: kept });
      if (caret !== undefined) {
        requestAnimationFrame(() => {
          area.current?.setSelectionRange(caret, caret);
          if (area.current) setTrigger(detectTrigger(next, caret));
        });
      }
    },
    [pastes, workspaceId, sessionId],
  );

  useEffect(() => {
    const focus = () => {
      const el = area.current;
      if (!el) return;
      el.focus();
      el.setSelectionRange(el.value.length, el.value.length);
    };
    window.addEventListener(FOCUS_PROMPT_EVENT, focus);
    return () => window.removeEventListener(FOCUS_PROMPT_EVENT, focus);
  }, []);

  useEffect(() => clearNotice, []);

  const refreshTrigger = () => {
    const el = area.current;
    if (!el) return;
    const next = detectTrigger(el.value, el.selectionStart ?? el.value.length);
    setTrigger((prev) => {
      if (prev?.kind !== next?.kind || prev?.query !== next?.query) setHighlighted(0);
      return next;
    });
  };

  const apply = (item: PickerItem) => {
    if (!trigger) return;
    const result = applyItem({ text, caret: trigger.end, command, mentions }, trigger, item);
    setCommand(result.command);
    setMentions(result.mentions);
    setTrigger(null);
    commit(result.text, pastes, result.caret);
  };

  const uploader = (): InboxUploader | null => {
    if (!connection) return null;
    return async (file) => {
      const scope = await workspaceServerScope(connection, qc);
      if (!scope) throw new Error("no server scope");
      return serverClient(scope).uploadToInbox(scope.workspaceId, file);
    };
  };

  const insertFileLinks = async (other: File[]) => {
    if (other.length === 0) return;
    const result = await linkFiles(other, uploader(), (f) => URL.createObjectURL(f));
    if (result.links.length > 0) {
      const el = area.current;
      const current = interfaceStore().getState().composer.text;
      const at = el?.selectionStart ?? current.length;
      const inserted = insertLinks(current, at, result.links);
      commit(inserted.text, pastes, inserted.caret);
    }
    if (result.warning) showNotice({ title: result.warning, tone: result.links.length > 0 ? "warning" : "error" });
  };

  const addFiles = async (list: File[], fromPaste: boolean) => {
    if (list.length === 0) return;
    const prepared = await Promise.all(list.map((f) => (isAccepted(f.type) ? prepareImage(f, encodeJpeg) : Promise.resolve(f))));
    const sorted = sortFiles(prepared);
    if (sorted.attach.length > 0) {
      setAttachments((prev) => {
        const ids = new Set(prev.map((a) => a.id));
        const added = sorted.attach.map((f) => toAttachment(f, (x) => URL.createObjectURL(x))).filter((a) => !ids.has(a.id));
        return [...prev, ...added];
      });
    }
    if (sorted.oversize.length > 0) showNotice({ title: oversizeMessage(sorted.oversize.map((f) => f.name)), tone: "error" });
    await insertFileLinks(fromPaste ? [...sorted.other, ...sorted.oversize] : sorted.other);
  };

  const uploadToInbox = async (list: File[]) => {
    if (list.length === 0) return;
    const names = list.map((f) => f.name).join("、");
    showNotice({ title: ATTACH_TEXT.uploading(names), tone: "info" });
    const result = await linkFiles(list, uploader(), (f) => URL.createObjectURL(f));
    if (result.links.length > 0) {
      const current = interfaceStore().getState().composer.text;
      const inserted = insertLinks(current, area.current?.selectionStart ?? current.length, result.links);
      commit(inserted.text, pastes, inserted.caret);
    }
    if (result.warning) showNotice({ title: result.warning, tone: "warning" });
    else showNotice({ title: ATTACH_TEXT.uploaded(names), tone: "success" });
  };

  const onPaste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    const data = e.clipboardData;
    const pastedFiles = [...(data?.files ?? [])];
    if (pastedFiles.length > 0) {
      e.preventDefault();
      if (!connection) {
        showNotice({ title: ATTACH_TEXT.needsWorkspace, tone: "warning" });
        return;
      }
      void addFiles(pastedFiles, true);
      return;
    }
    const plain = data?.getData("text/plain") ?? "";
    if (shouldCollapse(plain)) {
      e.preventDefault();
      const el = e.currentTarget;
      const result = collapsePaste(text, { start: el.selectionStart, end: el.selectionEnd }, plain, pastes);
      commit(result.text, result.pastes, result.caret);
      return;
    }
    if (runsElsewhere(connection) && looksLikeLocalPath(plain)) {
      showNotice({
        title: ATTACH_TEXT.remotePath,
        tone: "warning",
        action: { label: ATTACH_TEXT.uploadAction, run: () => inboxInput.current?.click() },
      });
    }
  };

  const onDrop = (e: DragEvent<HTMLTextAreaElement>) => {
    const dropped = [...(e.dataTransfer?.files ?? [])];
    if (dropped.length === 0) return;
    e.preventDefault();
    void addFiles(dropped, false);
  };

  const ready = canSend({
    connected: connection !== null,
    // While the models load, the engine's configured model will answer: Enter must not be lost meanwhile.
    modelChosen: model !== null || (connection !== null && providers.isPending),
    command,
    mentions,
    text,
    attachments: attachments.length,
  });

  const send = async () => {
    if (!ready || sending || running) return;
    const sent = assembleSentText(command, mentions, expandAllPastes(text, pastes));
    setSending(true);
    try {
      const ok = await actions.send({
        sessionId,
        text: sent,
        attachments,
        controls: {
          agent: controls.agent,
          // Left unset, the engine's configured model stays in charge.
          modelRef: controls.modelRef ? (model ? modelRef(model) : controls.modelRef) : null,
          variant: controls.variant,
        },
      });
      if (!ok) return;
      // Keep the run marker the send may have set: only the editing state is cleared.
      interfaceStore().getState().setComposerText("");
      saveDraft(workspaceId, sessionId, { text: "", pastes: [] });
      setPastes([]);
      setCommand(null);
      setMentions([]);
      for (const a of attachments) if (a.previewUrl) URL.revokeObjectURL(a.previewUrl);
      setAttachments([]);
      setTrigger(null);
    } catch (err) {
      showNotice({ title: err instanceof Error ? err.message : String(err), tone: "error" });
    } finally {
      setSending(false);
    }
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    const el = e.currentTarget;
    const action = composerKeyAction(e.nativeEvent, {
      pickerOpen,
      composing: composition.composing(),
      textEmpty: el.value.length === 0,
      caretAtStart: el.selectionStart === 0 && el.selectionEnd === 0,
    });
    switch (action) {
      case "picker-down":
      case "picker-up":
        e.preventDefault();
        setHighlighted((i) => wrapIndex(i, action === "picker-down" ? 1 : -1, items.length));
        return;
      case "picker-apply":
        e.preventDefault();
        if (items[highlighted]) apply(items[highlighted]);
        else setTrigger(null);
        return;
      case "picker-close":
        e.preventDefault();
        setTrigger(null);
        return;
      case "send":
        e.preventDefault();
        void send();
        return;
      case "remove-chip": {
        const next = removeLastChip({ text, caret: 0, command, mentions });
        setCommand(next.command);
        setMentions(next.mentions);
        return;
      }
      default:
    }
  };

  const chooseModel = (m: ModelOption) => {
    interfaceStore().getState().setComposerModelRef(modelRef(m), sessionId);
    interfaceStore().getState().setComposerVariant(variantAfterModelChange(controls.variant, m), sessionId);
  };

  const controlsDisabled = !connection;
  const activeOption = pickerOpen && items[highlighted] ? optionId(highlighted) : undefined;

  return (
    <div className="relative rounded-xl border border-[var(--border)] bg-[var(--panel)] p-2 shadow-sm">
      {pickerOpen ? (
        <Picker items={items} highlighted={highlighted} onApply={apply} onHighlight={setHighlighted} />
      ) : null}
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
      {command || mentions.length > 0 || pastes.length > 0 ? (
        <div className="mb-1 flex flex-wrap gap-1">
          {command ? (
            <span className="inline-flex items-center gap-1 rounded-md bg-[var(--hover)] px-2 py-0.5 text-xs font-medium">
              {command.label}
              <button type="button" aria-label={`移除 ${command.label}`} onClick={() => setCommand(null)}>
                <span aria-hidden>✕</span>
              </button>
            </span>
          ) : null}
          {mentions.map((m) => (
            <span key={`${m.kind}:${m.value}`} className="inline-flex items-center gap-1 rounded-md bg-[var(--hover)] px-2 py-0.5 text-xs">
              {m.label}
              <button type="button" aria-label={`移除 ${m.label}`} onClick={() => setMentions((l) => l.filter((x) => x !== m))}>
                <span aria-hidden>✕</span>
              </button>
            </span>
          ))}
          {pastes.map((p) => (
            <span key={p.id} role="group" aria-label={p.label} className="inline-flex items-center gap-1 rounded-md border border-[var(--border)] px-2 py-0.5 text-xs">
              {p.label} · {p.lines} 行
              <button type="button" className="chip" onClick={() => { const r = expandPaste(text, pastes, p.id); commit(r.text, r.pastes, r.caret); }}>
                展开
              </button>
              <button type="button" className="chip" onClick={() => { const r = removePaste(text, pastes, p.id); commit(r.text, r.pastes, r.caret); }}>
                移除
              </button>
            </span>
          ))}
        </div>
      ) : null}
      {attachments.length > 0 ? (
        <ul aria-label="附件" className="mb-1 flex flex-wrap gap-2">
          {attachments.map((a) => (
            <li key={a.id} className="flex items-center gap-1 rounded-md border border-[var(--border)] px-1.5 py-1 text-xs">
              {a.previewUrl ? <img src={a.previewUrl} alt="" className="h-8 w-8 rounded object-cover" /> : null}
              <span className="max-w-40 truncate">{a.name}</span>
              <button
                type="button"
                aria-label={`移除附件 ${a.name}`}
                onClick={() => {
                  if (a.previewUrl) URL.revokeObjectURL(a.previewUrl);
                  setAttachments((l) => l.filter((x) => x.id !== a.id));
                }}
              >
                <span aria-hidden>✕</span>
              </button>
            </li>
          ))}
        </ul>
      ) : null}
      <textarea
        ref={area}
        aria-label={COMPOSER_LABEL}
        aria-controls={pickerOpen ? PICKER_ID : undefined}
        aria-activedescendant={activeOption}
        aria-autocomplete="list"
        className="block max-h-[33vh] min-h-16 w-full resize-none bg-transparent p-1 text-sm outline-none"
        placeholder="输入任务，或使用 / 查找命令、@ 引用文件与 Agents。"
        value={text}
        onChange={(e) => {
          commit(e.target.value);
          const next = detectTrigger(e.target.value, e.target.selectionStart ?? e.target.value.length);
          if (next?.kind !== trigger?.kind || next?.query !== trigger?.query) setHighlighted(0);
          setTrigger(next);
        }}
        onSelect={refreshTrigger}
        onBlur={() => setTrigger(null)}
        onKeyDown={onKeyDown}
        onCompositionStart={() => composition.start()}
        onCompositionEnd={() => composition.end()}
        onPaste={onPaste}
        onDrop={onDrop}
      />
      <div className="mt-1 flex flex-wrap items-center gap-1">
        <button type="button" className="icon-btn" aria-label="添加附件" onClick={() => fileInput.current?.click()}>
          <span aria-hidden>+</span>
        </button>
        <button type="button" className="chip" onClick={() => inboxInput.current?.click()} disabled={controlsDisabled}>
          {ATTACH_TEXT.uploadAction}
        </button>
        <FileChooser ref={fileInput} label="选择附件文件" onFiles={(files) => void addFiles(files, false)} />
        <FileChooser ref={inboxInput} label="选择上传到共享收件箱的文件" onFiles={(files) => void uploadToInbox(files)} />
        <select
          aria-label="智能体"
          className="chip bg-transparent"
          disabled={controlsDisabled || agents.isPending || running}
          value={controls.agent ?? ""}
          onChange={(e) => interfaceStore().getState().setComposerAgent(e.target.value || null, sessionId)}
        >
          <option value="">默认智能体</option>
          {primaryAgents.map((a) => (
            <option key={a.name} value={a.name}>
              {a.name}
            </option>
          ))}
        </select>
        <ModelPicker
          models={modelList}
          current={model}
          disabled={controlsDisabled || models.isPending || modelList.length === 0}
          onChoose={chooseModel}
        />
        {reasoning.length > 1 ? (
          <select
            aria-label="推理强度"
            className="chip bg-transparent"
            value={controls.variant ?? ""}
            onChange={(e) => interfaceStore().getState().setComposerVariant(e.target.value || null, sessionId)}
          >
            {reasoning.map((o) => (
              <option key={o.value ?? ""} value={o.value ?? ""}>
                {o.label}
              </option>
            ))}
          </select>
        ) : null}
        <span className="flex-1" />
        {running ? (
          <button
            type="button"
            className="btn"
            disabled={actions.interruptionBusy}
            onClick={() => sessionId && void actions.stop(sessionId)}
          >
            停止
          </button>
        ) : (
          <button type="button" className="btn btn-primary" disabled={!ready || sending} onClick={() => void send()}>
            发送
          </button>
        )}
      </div>
    </div>
  );
});
