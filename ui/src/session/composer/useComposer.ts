import { useMemo, useRef, useState, type ChangeEvent, type KeyboardEvent } from "react";
import { interfaceStore, useInterface } from "../../core/store/appStore";
import type { EngineConnection } from "../../engine/connection";
import type { ChatActions, ModelOption } from "../contracts";
import { withFileLinks, type JpegEncoder } from "./attachments";
import { applyItem, assembleSentText, canSend, removeLastChip, type CommandChip, type MentionChip } from "./chips";
import type { PickerItem } from "./items";
import { composerKeyAction, createCompositionTracker, wrapIndex } from "./keys";
import { modelRef, variantAfterModelChange } from "./models";
import { holdComposerFocus, showNotice, takeComposerFocusRequest } from "./notice";
import { expandAllPastes, expandPaste, removePaste } from "./pastes";
import { optionId } from "./Picker";
import { detectTrigger, type Trigger } from "./triggers";
import { useAttachments } from "./useAttachments";
import { useComposerOptions } from "./useComposerOptions";
import { useDraftText } from "./useDraftText";
import { usePromptFocus } from "./usePromptFocus";

export interface ComposerInput {
  connection: EngineConnection | null;
  sessionId: string | null;
  recentFiles: string[];
  actions: ChatActions;
  encodeJpeg: JpegEncoder;
}

/** Everything the prompt box does; the component only renders what this returns. */
export function useComposer({ connection, sessionId, recentFiles, actions, encodeJpeg }: ComposerInput) {
  const activeRun = useInterface((s) => s.composer.activeRunSessionId);
  const [command, setCommand] = useState<CommandChip | null>(null);
  const [mentions, setMentions] = useState<MentionChip[]>([]);
  const [trigger, setTrigger] = useState<Trigger | null>(null);
  const [highlighted, setHighlighted] = useState(0);
  const [sending, setSending] = useState(false);
  const area = useRef<HTMLTextAreaElement>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const inboxInput = useRef<HTMLInputElement>(null);
  const composition = useMemo(() => createCompositionTracker(), []);

  const workspaceId = connection?.workspace.id ?? "";
  const options = useComposerOptions(connection, sessionId, trigger, recentFiles);
  const { controls, model, items } = options;
  const running = sessionId !== null && activeRun === sessionId;
  const pickerOpen = trigger !== null;

  const { text, pastes, commit, clearSent } = useDraftText(workspaceId, sessionId, area, setTrigger);
  usePromptFocus(area);
  const files = useAttachments({ connection, encodeJpeg, inboxInput, text, pastes, commit });

  const refreshTrigger = () => {
    const el = area.current;
    if (!el) return;
    const next = detectTrigger(el.value, el.selectionStart ?? el.value.length);
    setTrigger((prev) => {
      if (prev?.kind !== next?.kind || prev?.query !== next?.query) setHighlighted(0);
      return next;
    });
  };

  const onChange = (e: ChangeEvent<HTMLTextAreaElement>) => {
    commit(e.target.value);
    if (sessionId !== null && e.target.value.trim() !== "") actions.prepareSend?.(sessionId);
    const next = detectTrigger(e.target.value, e.target.selectionStart ?? e.target.value.length);
    if (next?.kind !== trigger?.kind || next?.query !== trigger?.query) setHighlighted(0);
    setTrigger(next);
  };

  const apply = (item: PickerItem) => {
    if (!trigger) return;
    const result = applyItem({ text, caret: trigger.end, command, mentions }, trigger, item);
    setCommand(result.command);
    setMentions(result.mentions);
    setTrigger(null);
    commit(result.text, pastes, result.caret);
  };

  const ready = canSend({
    connected: connection !== null,
    // While the models load, the engine's configured model will answer: Enter must not be lost meanwhile.
    modelChosen: model !== null || (connection !== null && options.providersPending),
    command,
    mentions,
    text,
    attachments: files.attachments.length + files.links.length,
  });

  const send = async () => {
    if (!ready || sending || running) return;
    const sent = withFileLinks(
      assembleSentText(command, mentions, expandAllPastes(text, pastes)),
      files.links.map((l) => l.link),
    );
    setSending(true);
    // The first message opens the new session's own screen: its composer takes the focus over.
    if (sessionId === null) holdComposerFocus();
    try {
      const ok = await actions.send({
        sessionId,
        text: sent,
        attachments: files.attachments,
        controls: {
          agent: controls.agent,
          // Left unset, the engine's configured model stays in charge.
          modelRef: controls.modelRef ? (model ? modelRef(model) : controls.modelRef) : null,
          variant: controls.variant,
        },
      });
      if (!ok) {
        if (sessionId === null) takeComposerFocusRequest();
        return;
      }
      // Keep the run marker the send may have set: only the editing state is cleared.
      clearSent();
      setCommand(null);
      setMentions([]);
      files.clearAttachments();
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

  return {
    ...options,
    ...files,
    area,
    fileInput,
    inboxInput,
    composition,
    text,
    pastes,
    expandPaste: (id: string) => {
      const r = expandPaste(text, pastes, id);
      commit(r.text, r.pastes, r.caret);
    },
    removePaste: (id: string) => {
      const r = removePaste(text, pastes, id);
      commit(r.text, r.pastes, r.caret);
    },
    command,
    removeCommand: () => setCommand(null),
    mentions,
    removeMention: (m: MentionChip) => setMentions((l) => l.filter((x) => x !== m)),
    pickerOpen,
    highlighted,
    setHighlighted,
    activeOption: pickerOpen && items[highlighted] ? optionId(highlighted) : undefined,
    closePicker: () => setTrigger(null),
    refreshTrigger,
    onChange,
    onKeyDown,
    apply,
    ready,
    sending,
    running,
    send,
    chooseModel,
    chooseAgent: (agent: string | null) => interfaceStore().getState().setComposerAgent(agent, sessionId),
    chooseVariant: (variant: string | null) => interfaceStore().getState().setComposerVariant(variant, sessionId),
  };
}
