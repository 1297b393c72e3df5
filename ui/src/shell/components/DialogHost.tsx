import { useStore } from "zustand";
import { useInterface } from "../../core/store/appStore";
import { closeDialog, dialogStore, type DialogKind } from "../../core/dialogs";
import { Modal } from "./Modal";

const TITLES: Record<DialogKind, string> = {
  "rename-workspace": "重命名工作区",
  "remove-workspace": "移除工作区",
  "rename-session": "重命名会话",
  "delete-session": "删除会话",
};

// The workbench and the session screens render their own dialogs.
const OWN_DIALOGS = new Set<DialogKind>(["rename-workspace", "remove-workspace", "rename-session", "delete-session"]);

/** Hosts the application's dialogs; each feature fills in its own body. */
export function DialogHost() {
  const open = useStore(dialogStore, (s) => s.open);
  const shareId = useInterface((s) => s.workspaceShareDialogWorkspaceId);
  const closeShare = useInterface((s) => s.closeWorkspaceShareDialog);
  return (
    <>
      {open && !OWN_DIALOGS.has(open.kind) ? (
        <Modal title={TITLES[open.kind]} onClose={closeDialog}>
          <p className="text-sm text-[var(--muted)]">此操作尚不可用。</p>
          <div className="mt-4 flex justify-end">
            <button className="btn" onClick={closeDialog}>
              关闭
            </button>
          </div>
        </Modal>
      ) : null}
      {shareId ? (
        <Modal title="共享工作区" onClose={closeShare}>
          <p className="text-sm text-[var(--muted)]">正在加载共享控制...</p>
          <div className="mt-4 flex justify-end">
            <button className="btn" onClick={closeShare}>
              关闭
            </button>
          </div>
        </Modal>
      ) : null}
    </>
  );
}
