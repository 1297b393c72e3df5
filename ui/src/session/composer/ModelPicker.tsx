import * as Popover from "@radix-ui/react-popover";
import { useMemo, useState } from "react";
import type { ModelOption } from "../contracts";
import { groupModels, modelRef } from "./models";

export function ModelPicker({
  models,
  current,
  disabled,
  onChoose,
}: {
  models: ModelOption[];
  current: ModelOption | null;
  disabled: boolean;
  onChoose: (model: ModelOption) => void;
}) {
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState("");
  const groups = useMemo(() => groupModels(models, query), [models, query]);
  const currentRef = current ? modelRef(current) : null;

  return (
    <Popover.Root
      open={open}
      onOpenChange={(next) => {
        setOpen(next);
        if (!next) setQuery("");
      }}
    >
      <Popover.Trigger asChild>
        <button type="button" className="chip max-w-48 truncate" aria-label="选择模型" disabled={disabled}>
          {current?.name ?? "选择模型"}
        </button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content
          side="top"
          align="start"
          sideOffset={6}
          className="z-50 w-72 rounded-lg border border-[var(--border)] bg-[var(--panel)] p-2 shadow-lg"
        >
          <input
            className="input mb-2 w-full"
            aria-label="搜索模型"
            placeholder="搜索模型"
            value={query}
            autoFocus
            onChange={(e) => setQuery(e.target.value)}
          />
          <div className="max-h-72 overflow-auto" role="listbox" aria-label="模型">
            {groups.length === 0 ? <p className="px-2 py-1 text-xs text-[var(--muted)]">没有匹配的模型</p> : null}
            {groups.map((g) => (
              <div key={g.provider} role="group" aria-label={g.provider}>
                <p className="px-2 pt-2 pb-1 text-xs font-medium text-[var(--muted)]">{g.provider}</p>
                {g.models.map((m) => {
                  const ref = modelRef(m);
                  const selected = ref === currentRef;
                  return (
                    <button
                      key={ref}
                      type="button"
                      role="option"
                      aria-selected={selected}
                      className="nav-item w-full"
                      onClick={() => {
                        onChoose(m);
                        setOpen(false);
                      }}
                    >
                      <span className="flex-1 truncate">{m.name}</span>
                      {selected ? <span className="text-xs text-[var(--accent)]">当前</span> : null}
                    </button>
                  );
                })}
              </div>
            ))}
          </div>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}
