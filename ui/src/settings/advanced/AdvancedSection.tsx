import type { SectionProps } from "../context";

export default function AdvancedSection(_props: SectionProps) {
  return <p className="text-sm text-[var(--muted)]">此分区的内容即将推出。</p>;
}
