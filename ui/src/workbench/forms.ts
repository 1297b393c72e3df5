import { z } from "zod";

/** A folder typed by hand (no native folder dialog): an absolute path on this machine. */
export const folderPathSchema = z
  .string()
  .trim()
  .min(1, "请输入文件夹路径。")
  .max(4096, "路径过长。")
  .refine((p) => p.startsWith("/") || p.startsWith("~/") || /^[A-Za-z]:[\\/]/.test(p) || p.startsWith("\\\\"), {
    message: "请输入绝对路径，例如 /home/me/project。",
  })
  .refine((p) => !p.includes("\0"), { message: "路径包含无效字符。" });

/** A display name; empty means "use the folder's name again". */
export const displayNameSchema = z
  .string()
  .trim()
  .max(120, "名称不能超过 120 个字符。")
  .refine((n) => !/[\r\n\t]/.test(n), { message: "名称不能包含换行或制表符。" });

export type FieldResult = { ok: true; value: string } | { ok: false; error: string };

export function checkField(schema: z.ZodType<string>, input: string): FieldResult {
  const parsed = schema.safeParse(input);
  if (parsed.success) return { ok: true, value: parsed.data };
  return { ok: false, error: parsed.error.issues[0]?.message ?? "输入无效。" };
}
