import { useEffect } from "react";
import { useNavigate } from "@tanstack/react-router";
import { usePlatform } from "../../core/platform";
import { useInterface } from "../../core/store/appStore";
import { LIVE_RUN_STATUSES } from "../../core/store/runStatus";
import { sharedUpdater, startQuietCheck, updateMenuItem, useUpdateState, type Updater } from "../updates";

/** The user menu's update entry; starts the quiet check once the menu is first shown. */
export function UpdateMenuItem({ updater = sharedUpdater() }: { updater?: Updater }) {
  const state = useUpdateState(updater);
  const platform = usePlatform();
  const navigate = useNavigate();
  const running = useInterface(
    (s) => Boolean(s.composer.activeRunSessionId) || Object.values(s.sessionStatusById).some((v) => LIVE_RUN_STATUSES.has(v)),
  );
  useEffect(() => startQuietCheck(updater), [updater]);
  const item = updateMenuItem(state, running);
  if (!item) return null;
  return (
    <div className="px-1 pb-1 text-sm" data-testid="update-menu-item">
      <button
        className="btn w-full justify-start px-2 py-0.5 text-xs"
        disabled={state.kind === "installing"}
        title={item.notice}
        onClick={() => {
          if (item.action === "install") void updater.install(() => platform.restart());
          else void navigate({ to: "/settings/$section", params: { section: "general" } });
        }}
      >
        {item.label}
      </button>
      {item.notice ? <p className="mt-1 text-xs text-[var(--muted)]">{item.notice}</p> : null}
    </div>
  );
}
