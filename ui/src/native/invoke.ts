import { currentBridge } from "../bridge/install";
import { redactedJson } from "./redact";

/** Native rejections arrive as strings; callers get Error objects with the same text. */
export function asError(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  if (typeof reason === "string") return new Error(reason);
  return new Error(redactedJson(reason));
}

/** Sends a command with every optional member present (null when not given). */
export async function invokeNative<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = currentBridge();
  if (!bridge) throw new Error(`${command} is only available in the desktop runtime.`);
  const payload: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(args)) payload[k] = v === undefined ? null : v;
  try {
    return (await bridge.invoke(command, payload)) as T;
  } catch (reason) {
    throw asError(reason);
  }
}

export async function shellService<T>(service: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = currentBridge();
  if (!bridge) throw new Error(`${service} is only available in the desktop runtime.`);
  const payload: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(args)) payload[k] = v === undefined ? null : v;
  try {
    return (await bridge.shell(service, payload)) as T;
  } catch (reason) {
    throw asError(reason);
  }
}
