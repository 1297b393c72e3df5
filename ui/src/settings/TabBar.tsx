/** The tabs of a settings area; with `idPrefix` each tab names the panel it controls (`{prefix}-panel-{id}`). */
export function TabBar<T extends string>({
  tabs,
  value,
  onChange,
  label,
  idPrefix,
}: {
  tabs: readonly (readonly [T, string])[];
  value: T;
  onChange: (tab: T) => void;
  label?: string;
  idPrefix?: string;
}) {
  return (
    <div role="tablist" aria-label={label} className="flex gap-1">
      {tabs.map(([id, text]) => (
        <button
          key={id}
          type="button"
          role="tab"
          id={idPrefix ? `${idPrefix}-tab-${id}` : undefined}
          aria-selected={value === id}
          aria-controls={idPrefix ? `${idPrefix}-panel-${id}` : undefined}
          className="chip"
          data-active={value === id ? "" : undefined}
          onClick={() => onChange(id)}
        >
          {text}
        </button>
      ))}
    </div>
  );
}
