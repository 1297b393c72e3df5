import { useRef, useState } from "react";
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { adminClient } from "../../account/runtime";
import type { SettingsContext } from "../context";
import { settingsToast, useAreaErrorToast } from "../toasts";
import { Modal } from "../../shell/components/Modal";
import { skillContentQuery, skillsChanged } from "./queries";
import { NEW_SKILL_TEXT, withFrontMatterName, type SkillScope } from "./skills";

export interface EditorTarget {
  scope: SkillScope;
  /** Null for a new skill. */
  name: string | null;
  /** A market skill's id: shown, not edited. */
  market?: string;
}

export function SkillEditor({ ctx, target, onClose }: { ctx: SettingsContext; target: EditorTarget; onClose: () => void }) {
  if (target.market) return <MarketSkill id={target.market} name={target.name ?? ""} onClose={onClose} />;
  return <Editor ctx={ctx} target={target} onClose={onClose} />;
}

function Editor({ ctx, target, onClose }: { ctx: SettingsContext; target: EditorTarget; onClose: () => void }) {
  const creating = target.name === null;
  const content = useQuery({ ...skillContentQuery(ctx, target.scope, target.name ?? ""), enabled: !creating && !!ctx.server });
  const [name, setName] = useState(target.name ?? "");
  // Uncontrolled: a document of megabytes is not copied through React on every key.
  const text = useRef<HTMLTextAreaElement>(null);
  const qc = useQueryClient();
  const fail = useAreaErrorToast("技能");

  const save = useMutation({
    mutationFn: async () => {
      if (!ctx.server || !ctx.scope) throw new Error("当前 workspace 缺少可写作用域，Skill 市场当前仅支持浏览。");
      const skill = name.trim();
      if (!skill) throw new Error("请填写技能名称。");
      const body = text.current?.value ?? "";
      if (!body.trim()) throw new Error("SKILL.md 不能为空。");
      await ctx.server.saveSkill(ctx.scope.workspaceId, {
        name: skill,
        content: creating ? withFrontMatterName(body, skill) : body,
        scope: target.scope,
      });
      return skill;
    },
    onSuccess: async (skill) => {
      settingsToast.success(`已保存 skill ${skill}。`);
      await skillsChanged(ctx, qc, { name: skill, scope: target.scope, action: creating ? "added" : "updated" });
      onClose();
    },
    onError: fail,
  });

  const ready = creating || content.isSuccess;
  return (
    <Modal title={creating ? "新建技能" : `编辑 ${target.name}`} onClose={onClose} wide>
      <form
        className="flex min-h-0 flex-1 flex-col gap-3"
        onSubmit={(e) => {
          e.preventDefault();
          save.mutate();
        }}
      >
        {creating ? (
          <label className="flex flex-col gap-1 text-sm">
            名称
            <input className="input" value={name} onChange={(e) => setName(e.target.value)} autoFocus placeholder="my-skill" />
          </label>
        ) : null}
        {content.isError ? <p className="text-sm text-red-600">{content.error.message}</p> : null}
        {ready ? (
          <textarea
            ref={text}
            aria-label="SKILL.md"
            className="input min-h-[40vh] flex-1 resize-none font-mono text-xs"
            spellCheck={false}
            defaultValue={creating ? NEW_SKILL_TEXT : content.data}
          />
        ) : content.isPending ? (
          <p className="text-sm text-[var(--muted)]">正在读取 SKILL.md…</p>
        ) : null}
        <div className="flex justify-end gap-2">
          <button type="button" className="btn" onClick={onClose}>
            取消
          </button>
          <button type="submit" className="btn btn-primary" disabled={!ready || save.isPending}>
            {save.isPending ? "正在保存…" : "保存"}
          </button>
        </div>
      </form>
    </Modal>
  );
}

function MarketSkill({ id, name, onClose }: { id: string; name: string; onClose: () => void }) {
  const files = useQuery({ queryKey: ["settings", "admin", "skillFiles", id], queryFn: () => adminClient().skillFiles(id) });
  const skill = files.data?.files.find((f) => f.path === "SKILL.md")?.content;
  return (
    <Modal title={name} onClose={onClose} wide>
      {files.isPending ? <p className="text-sm text-[var(--muted)]">正在读取 SKILL.md…</p> : null}
      {files.isError ? <p className="text-sm text-red-600">{files.error.message}</p> : null}
      {files.isSuccess ? (
        skill ? (
          <pre className="min-h-0 flex-1 overflow-auto whitespace-pre-wrap rounded bg-[var(--hover)] p-3 font-mono text-xs">{skill}</pre>
        ) : (
          <p className="text-sm">Skill 内容不存在。</p>
        )
      ) : null}
    </Modal>
  );
}
