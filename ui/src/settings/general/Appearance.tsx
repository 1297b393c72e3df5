import { isDesktop } from "../../bridge/install";
import { useInterface } from "../../core/store/appStore";
import { isMacPlatform } from "../../core/platform";
import type { Density, ThemeMode } from "../../core/prefs";
import { MAX_ZOOM, MIN_ZOOM } from "../../core/zoom";

function Row({ label, children }: { label: string; children: React.ReactNode }) {
  return (
    <div className="flex items-center justify-between gap-4 border-b border-[var(--border)] py-3">
      <span className="text-sm">{label}</span>
      <div className="flex items-center gap-2">{children}</div>
    </div>
  );
}

/** The look of the interface on this device. */
export function Appearance() {
  const themeMode = useInterface((s) => s.themeMode);
  const setThemeMode = useInterface((s) => s.setThemeMode);
  const density = useInterface((s) => s.density);
  const setDensity = useInterface((s) => s.setDensity);
  const zoom = useInterface((s) => s.fontZoom);
  const setZoom = useInterface((s) => s.setFontZoom);
  const hideTitlebar = useInterface((s) => s.hideTitlebar);
  const setHideTitlebar = useInterface((s) => s.setHideTitlebar);
  const showThinking = useInterface((s) => s.showThinking);
  const setShowThinking = useInterface((s) => s.setShowThinking);
  const canHideTitlebar = isDesktop() && !isMacPlatform();

  return (
    <section>
      <h3 className="mb-1 text-base font-semibold">外观</h3>
      <Row label="主题">
        <select className="input" value={themeMode} onChange={(e) => setThemeMode(e.target.value as ThemeMode)}>
          <option value="light">浅色</option>
          <option value="dark">深色</option>
          <option value="system">跟随系统</option>
        </select>
      </Row>
      <Row label="界面密度">
        <select className="input" value={density} onChange={(e) => setDensity(e.target.value as Density)}>
          <option value="compact">紧凑</option>
          <option value="comfortable">舒适</option>
        </select>
      </Row>
      <Row label={`字体缩放 ${Math.round(zoom * 100)}%`}>
        <input type="range" min={MIN_ZOOM} max={MAX_ZOOM} step={0.1} value={zoom} onChange={(e) => setZoom(Number(e.target.value))} />
      </Row>
      {canHideTitlebar ? (
        <Row label="隐藏标题栏">
          <input type="checkbox" checked={hideTitlebar} onChange={(e) => setHideTitlebar(e.target.checked)} />
        </Row>
      ) : null}
      <Row label="显示思考过程">
        <input type="checkbox" checked={showThinking} onChange={(e) => setShowThinking(e.target.checked)} />
      </Row>
    </section>
  );
}
