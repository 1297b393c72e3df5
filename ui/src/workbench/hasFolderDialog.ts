import { windowHandler } from "../bridge/windowTransport";

/** Only the desktop window has a native folder dialog; `lanterna serve` and a plain browser take a typed path. */
export function hasNativeFolderDialog(win: Window = window): boolean {
  return windowHandler(win) !== undefined;
}
