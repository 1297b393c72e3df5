import type { CommandKind, PickerItem } from "./items";
import type { Trigger } from "./triggers";

export interface CommandChip {
  command: string;
  kind: CommandKind;
  label: string;
  value: string;
}

export interface MentionChip {
  kind: "agent" | "file";
  label: string;
  value: string;
  selectionValue: string;
}

export interface ChipState {
  text: string;
  caret: number;
  command: CommandChip | null;
  mentions: MentionChip[];
}

/** Applies a picker item at the trigger: chips replace the typed trigger, anything else is inserted. */
export function applyItem(state: ChipState, trigger: Trigger, item: PickerItem): ChipState {
  const head = state.text.slice(0, trigger.start);
  const tail = state.text.slice(trigger.end);
  if (item.kind === "command" || item.kind === "skill" || item.kind === "mcp") {
    const command = item.value.replace(/^\//, "");
    return {
      ...state,
      text: head + tail,
      caret: head.length,
      command: { command, kind: item.kind, label: item.label, value: item.value },
    };
  }
  if (item.kind === "agent" || item.kind === "file") {
    const exists = state.mentions.some((m) => m.kind === item.kind && m.value === item.value);
    const mention: MentionChip = { kind: item.kind, label: `@${item.value}`, value: item.value, selectionValue: item.id };
    return {
      ...state,
      text: head + tail,
      caret: head.length,
      mentions: exists ? state.mentions : [...state.mentions, mention],
    };
  }
  const inserted = `${item.value} `;
  return { ...state, text: head + inserted + tail, caret: head.length + inserted.length };
}

/** Backspace on an empty input: the last mention goes first, then the command. */
export function removeLastChip(state: ChipState): ChipState {
  if (state.mentions.length > 0) return { ...state, mentions: state.mentions.slice(0, -1) };
  if (state.command) return { ...state, command: null };
  return state;
}

/** The text as sent: command, mentions, then the text, joined by single spaces. */
export function assembleSentText(command: CommandChip | null, mentions: MentionChip[], text: string): string {
  return [command?.value ?? "", ...mentions.map((m) => `@${m.value}`), text.trimStart()]
    .filter((piece) => piece.trim().length > 0)
    .join(" ");
}

export interface SendReadiness {
  connected: boolean;
  modelChosen: boolean;
  command: CommandChip | null;
  mentions: MentionChip[];
  text: string;
  attachments: number;
}

export function canSend(r: SendReadiness): boolean {
  if (!r.connected || !r.modelChosen) return false;
  return r.command !== null || r.mentions.length > 0 || r.text.trim().length > 0 || r.attachments > 0;
}
