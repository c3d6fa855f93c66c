// A list of fixed-height rows of which only those in view (and an overscan on each side) are in
// the DOM, so ten thousand servers or a folder of a hundred thousand files scroll as lightly as ten.
import type { ComponentChildren } from "preact";
import { useLayoutEffect, useRef, useState } from "preact/hooks";

// The rows to put in the DOM for a scroll position: those in view and `overscan` on each side.
export function rowRange(scrollTop: number, viewHeight: number, rowHeight: number, count: number, overscan: number): { first: number; last: number } {
  if (count <= 0 || rowHeight <= 0) return { first: 0, last: 0 };
  const top = Math.max(0, Math.floor(scrollTop / rowHeight));
  const shown = Math.ceil(Math.max(0, viewHeight) / rowHeight) + 1;
  const first = Math.max(0, Math.min(top, count - 1) - overscan);
  const last = Math.min(count, top + shown + overscan);
  return { first, last };
}

export const ROW_HEIGHT = 28;
const OVERSCAN = 12;

export function WindowedList<T>({
  rows,
  render,
  scrollTo,
  label,
  onKeyDown,
  id,
  role = "tree",
  onDragOver,
  onDrop,
}: {
  rows: readonly T[];
  render: (row: T, index: number) => ComponentChildren;
  // A row index to bring into view.
  scrollTo: number | null;
  label: string;
  onKeyDown?: (e: KeyboardEvent) => void;
  id?: string;
  role?: "tree" | "grid" | "listbox";
  onDragOver?: (e: DragEvent) => void;
  onDrop?: (e: DragEvent) => void;
}) {
  const box = useRef<HTMLDivElement>(null);
  const [top, setTop] = useState(0);
  const [height, setHeight] = useState(600);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    setHeight(el.clientHeight);
    const observer = new ResizeObserver(() => setHeight(el.clientHeight));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el || scrollTo === null || scrollTo < 0) return;
    const y = scrollTo * ROW_HEIGHT;
    if (y < el.scrollTop) el.scrollTop = y;
    else if (y + ROW_HEIGHT > el.scrollTop + el.clientHeight) el.scrollTop = y + ROW_HEIGHT - el.clientHeight;
  }, [scrollTo]);
  const { first, last } = rowRange(top, height, ROW_HEIGHT, rows.length, OVERSCAN);
  const shown = [];
  for (let i = first; i < last; i++) shown.push(render(rows[i]!, i));
  return (
    <div
      ref={box}
      id={id}
      class="windowed"
      role={role}
      aria-label={label}
      aria-multiselectable="true"
      tabIndex={0}
      onScroll={(e) => setTop(e.currentTarget.scrollTop)}
      onKeyDown={onKeyDown}
      onDragOver={onDragOver}
      onDrop={onDrop}
    >
      <div class="windowed-space" style={`height:${rows.length * ROW_HEIGHT}px`}>
        <div class="windowed-rows" style={`transform:translateY(${first * ROW_HEIGHT}px)`}>
          {shown}
        </div>
      </div>
    </div>
  );
}
