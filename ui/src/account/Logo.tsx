/** The product mark: a lantern drawn in the accent colour. */
export function Logo({ size = 48 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 48 48" aria-label="Lanterna" role="img">
      <rect x="18" y="4" width="12" height="5" rx="2" fill="var(--accent)" />
      <path d="M14 12h20l3 8v12l-3 8H14l-3-8V20z" fill="var(--accent)" opacity="0.18" />
      <path d="M14 12h20l3 8v12l-3 8H14l-3-8V20z" fill="none" stroke="var(--accent)" strokeWidth="2.5" strokeLinejoin="round" />
      <path d="M24 19c3 4 4 6.5 4 9a4 4 0 0 1-8 0c0-2.5 1-5 4-9z" fill="var(--accent)" />
      <rect x="18" y="40" width="12" height="4" rx="2" fill="var(--accent)" />
    </svg>
  );
}
