import { isDesktop, isServedPage } from "../bridge/install";
import { setWindowZoom } from "../native/shell";

export const FONT_SIZE_VAR = "--quillion-font-size";

/**
 * The app's window: the web view's own zoom factor, with the CSS variable removed. When that fails, and always
 * in a browser tab (the web preview, `lanterna serve`, which has no window to zoom), the root font size carries
 * the zoom instead.
 */
export async function applyZoom(zoom: number, doc: Document = document): Promise<"window" | "css"> {
  const root = doc.documentElement;
  if (isDesktop() && !isServedPage()) {
    try {
      await setWindowZoom(zoom);
      root.style.removeProperty(FONT_SIZE_VAR);
      return "window";
    } catch {
      // fall through to the CSS variable
    }
  }
  root.style.setProperty(FONT_SIZE_VAR, `${16 * zoom}px`);
  return "css";
}
