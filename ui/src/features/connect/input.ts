// The page's input for the host: DOM events turned into the session's input events, batched
// per animation frame and sent at most 512 at a time, in the order they happened.

export type InputEvent =
  | { t: "mouse_move"; x: number; y: number }
  | { t: "mouse_button"; button: "left" | "middle" | "right"; down: boolean; x: number; y: number }
  | { t: "wheel"; dx: number; dy: number }
  | { t: "key"; code: string; down: boolean }
  | { t: "text"; text: string }
  | { t: "release_all" };

export const MAX_BATCH = 512;
// A wheel line as the host counts it.
export const WHEEL_LINE = 120;

// A position on the shown canvas in the encoded picture's pixels, whatever size it is shown at.
export function toPicture(clientX: number, clientY: number, rect: { left: number; top: number; width: number; height: number }, picture: { width: number; height: number }): { x: number; y: number } {
  const sx = rect.width > 0 ? picture.width / rect.width : 1;
  const sy = rect.height > 0 ? picture.height / rect.height : 1;
  const x = Math.floor((clientX - rect.left) * sx);
  const y = Math.floor((clientY - rect.top) * sy);
  return { x: Math.min(Math.max(x, 0), Math.max(picture.width - 1, 0)), y: Math.min(Math.max(y, 0), Math.max(picture.height - 1, 0)) };
}

// The wheel in host units: lines are 120 each, pixels are passed through. The page scrolls down
// for a positive deltaY, the host turns up for a positive dy.
export function wheelOf(deltaX: number, deltaY: number, deltaMode: number): InputEvent {
  const scale = deltaMode === 1 ? WHEEL_LINE : deltaMode === 2 ? WHEEL_LINE * 3 : 1;
  return { t: "wheel", dx: Math.round(deltaX * scale), dy: 0 - Math.round(deltaY * scale) };
}

export function buttonOf(button: number): "left" | "middle" | "right" | null {
  return button === 0 ? "left" : button === 1 ? "middle" : button === 2 ? "right" : null;
}

// A key by its physical code; a character without a code (composed text) goes as text.
export function keyOf(code: string, key: string, down: boolean): InputEvent | null {
  if (code !== "") return { t: "key", code, down };
  if (down && key.length > 0 && key !== "Unidentified" && key !== "Dead") return { t: "text", text: key };
  return null;
}

// Collects events between animation frames; each flush sends them in batches of at most 512.
export class InputBatcher {
  private pending: InputEvent[] = [];
  private scheduled = false;

  constructor(
    private readonly send: (events: InputEvent[]) => void,
    private readonly schedule: (flush: () => void) => void,
  ) {}

  push(event: InputEvent): void {
    this.pending.push(event);
    if (!this.scheduled) {
      this.scheduled = true;
      this.schedule(() => this.flush());
    }
  }

  flush(): void {
    this.scheduled = false;
    const all = this.pending;
    this.pending = [];
    for (let i = 0; i < all.length; i += MAX_BATCH) this.send(all.slice(i, i + MAX_BATCH));
  }

  // The view lost the keyboard: whatever is held on the host is let go, after what was queued.
  releaseAll(): void {
    this.pending.push({ t: "release_all" });
    this.flush();
  }
}

// Three Escapes within a second give the keyboard back to this window.
export class EscapeCounter {
  private times: number[] = [];
  press(now: number): boolean {
    this.times = this.times.filter((t) => now - t < 1000);
    this.times.push(now);
    if (this.times.length >= 3) {
      this.times = [];
      return true;
    }
    return false;
  }
}

// The size the picture is drawn at in fit mode: the whole remote screen inside the pane, its
// shape kept, so that every part of it is seen and within the pointer's reach.
export function fitSize(pane: { width: number; height: number }, picture: { width: number; height: number }): { width: number; height: number } | null {
  if (pane.width <= 0 || pane.height <= 0 || picture.width <= 0 || picture.height <= 0) return null;
  const scale = Math.min(pane.width / picture.width, pane.height / picture.height);
  return { width: Math.floor(picture.width * scale), height: Math.floor(picture.height * scale) };
}
