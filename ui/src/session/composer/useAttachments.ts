import { useQueryClient } from "@tanstack/react-query";
import { useState, type ClipboardEvent, type DragEvent, type RefObject } from "react";
import type { EngineConnection } from "../../engine/connection";
import type { Attachment, CollapsedPaste } from "../contracts";
import { runsElsewhere, serverClient, workspaceServerScope } from "../screen/serverScope";
import {
  ATTACH_TEXT,
  isAccepted,
  looksLikeLocalPath,
  oversizeMessage,
  prepareImage,
  sortFiles,
  toAttachment,
  type JpegEncoder,
} from "./attachments";
import { linkFiles, type InboxUploader, type LinkedFile } from "./inbox";
import { showNotice } from "./notice";
import { collapsePaste, shouldCollapse } from "./pastes";

export interface AttachmentDeps {
  connection: EngineConnection | null;
  encodeJpeg: JpegEncoder;
  inboxInput: RefObject<HTMLInputElement | null>;
  text: string;
  pastes: CollapsedPaste[];
  commit: (next: string, nextPastes?: CollapsedPaste[], caret?: number) => void;
}

/** Files pasted, dropped or chosen: images become attachments, other files links in the text. */
export function useAttachments({ connection, encodeJpeg, inboxInput, text, pastes, commit }: AttachmentDeps) {
  const qc = useQueryClient();
  const [attachments, setAttachments] = useState<Attachment[]>([]);

  const uploader = (): InboxUploader | null => {
    if (!connection) return null;
    return async (file) => {
      const scope = await workspaceServerScope(connection, qc);
      if (!scope) throw new Error("no server scope");
      return serverClient(scope).uploadToInbox(scope.workspaceId, file);
    };
  };

  // Linked files are chips beside the attachments; their links join the message when it is sent.
  const [links, setLinks] = useState<LinkedFile[]>([]);
  const addLinks = (added: LinkedFile[]) => {
    if (added.length > 0) setLinks((prev) => [...prev, ...added]);
  };

  const insertFileLinks = async (other: File[]) => {
    if (other.length === 0) return;
    const result = await linkFiles(other, uploader(), (f) => URL.createObjectURL(f));
    addLinks(result.files);
    if (result.warning) showNotice({ title: result.warning, tone: result.files.length > 0 ? "warning" : "error" });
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
    showNotice({ title: ATTACH_TEXT.uploading(list.map((f) => f.name).join("、")), tone: "info" });
    const result = await linkFiles(list, uploader(), (f) => URL.createObjectURL(f));
    addLinks(result.files);
    if (result.warning) showNotice({ title: result.warning, tone: "warning" });
    // Named as written: the inbox renames a file whose name is taken.
    else showNotice({ title: ATTACH_TEXT.uploaded(result.files.map((f) => f.name).join("、")), tone: "success" });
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

  const removeAttachment = (a: Attachment) => {
    if (a.previewUrl) URL.revokeObjectURL(a.previewUrl);
    setAttachments((l) => l.filter((x) => x.id !== a.id));
  };

  const removeLink = (file: LinkedFile) => setLinks((l) => l.filter((x) => x.id !== file.id));

  /** After a send: previews are released and the lists emptied. */
  const clearAttachments = () => {
    for (const a of attachments) if (a.previewUrl) URL.revokeObjectURL(a.previewUrl);
    setAttachments([]);
    setLinks([]);
  };

  return { attachments, links, addFiles, uploadToInbox, onPaste, onDrop, removeAttachment, removeLink, clearAttachments };
}
