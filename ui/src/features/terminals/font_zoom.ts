// The font zoom of a window's terminals: a number of pixels over (or under) the settings' font
// size, the same for every pane of the window, kept while the window lives (a reload included).
export const ZOOM_MIN_PX = 6;
export const ZOOM_MAX_PX = 48;
const ZOOM_KEY = "klv.terminals.zoom";

export type ZoomStep = "in" | "out" | "reset";

// The size a pane draws with.
export function zoomedSize(base: number, zoom: number): number {
  return Math.max(ZOOM_MIN_PX, Math.min(ZOOM_MAX_PX, base + zoom));
}

// One pixel larger or smaller, never past the bounds at the given base size; back to none.
export function stepZoom(zoom: number, base: number, step: ZoomStep): number {
  if (step === "reset") return 0;
  const now = zoomedSize(base, zoom);
  const next = zoomedSize(base, now - base + (step === "in" ? 1 : -1));
  return next - base;
}

// The key of a shortcut, or null: Ctrl and "=" or "+" (with or without Shift, as keyboards put
// "+" on Shift+"="), "-", "0", and the keypad's.
export function zoomKey(e: { key: string; code?: string; ctrlKey: boolean; altKey: boolean; metaKey: boolean }): ZoomStep | null {
  if (!e.ctrlKey || e.altKey || e.metaKey) return null;
  if (e.key === "=" || e.key === "+" || e.code === "NumpadAdd") return "in";
  if (e.key === "-" || e.key === "_" || e.code === "NumpadSubtract") return "out";
  if (e.key === "0" || e.code === "Numpad0" || e.code === "Digit0") return "reset";
  return null;
}

export function storedZoom(): number {
  try {
    const n = Number(sessionStorage.getItem(ZOOM_KEY) ?? "0");
    return Number.isInteger(n) && Math.abs(n) <= ZOOM_MAX_PX ? n : 0;
  } catch {
    return 0;
  }
}

export function storeZoom(zoom: number): void {
  try {
    if (zoom === 0) sessionStorage.removeItem(ZOOM_KEY);
    else sessionStorage.setItem(ZOOM_KEY, String(zoom));
  } catch {
    // A page without storage keeps the zoom until it reloads.
  }
}
