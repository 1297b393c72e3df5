import { useCallback } from "react";
import { errorText } from "../../core/errorText";
import { showToast, toast } from "../../core/toasts";

/** One toast per area: a newer failure in the same area replaces the older one instead of stacking. */
export function useAreaErrorToast(area: string): (error: unknown) => void {
  return useCallback(
    (error: unknown) => showToast({ id: `settings-error:${area}`, kind: "error", title: area, description: errorText(error) }),
    [area],
  );
}

export const settingsToast = {
  success: (message: string) => toast.success(message),
};
