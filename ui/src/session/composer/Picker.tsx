import { groupItems, type PickerItem } from "./items";

export const PICKER_ID = "composer-picker";
export const optionId = (index: number) => `${PICKER_ID}-option-${index}`;

/** The slash/mention list; the text box keeps focus and points at the highlighted option. */
export function Picker({
  items,
  highlighted,
  onApply,
  onHighlight,
}: {
  items: PickerItem[];
  highlighted: number;
  onApply: (item: PickerItem) => void;
  onHighlight: (index: number) => void;
}) {
  let index = -1;
  return (
    <div
      id={PICKER_ID}
      role="listbox"
      aria-label="建议"
      className="absolute right-0 bottom-full left-0 z-20 mb-2 max-h-72 overflow-auto rounded-lg border border-[var(--border)] bg-[var(--panel)] p-1 shadow-lg"
    >
      {items.length === 0 ? <p className="px-2 py-1 text-xs text-[var(--muted)]">没有匹配项</p> : null}
      {groupItems(items).map((g) => (
        <div key={g.group} role="group" aria-label={g.group}>
          <p className="px-2 pt-1.5 pb-0.5 text-xs font-medium text-[var(--muted)]">{g.group}</p>
          {g.items.map((item) => {
            const i = ++index;
            return (
              <div
                key={item.id}
                id={optionId(i)}
                role="option"
                aria-selected={i === highlighted}
                className="flex cursor-pointer items-baseline gap-2 rounded-md px-2 py-1 text-sm aria-selected:bg-[var(--hover)]"
                onMouseDown={(e) => e.preventDefault()}
                onMouseEnter={() => onHighlight(i)}
                onClick={() => onApply(item)}
              >
                <span className="truncate font-medium">{item.label}</span>
                <span className="truncate text-xs text-[var(--muted)]">{item.detail}</span>
              </div>
            );
          })}
        </div>
      ))}
    </div>
  );
}
