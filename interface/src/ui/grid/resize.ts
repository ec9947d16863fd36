// The grid's column widths: measured from the rows, set by dragging a header's right edge or by
// the arrow keys on it. The caller keeps the widths set by hand.
import type { GridRows } from "./paint";

const MIN_WIDTH = 40;

/** Widths of the columns from their names and the texts of the first and the last rows. */
export function widthOf(columns: string[], rows: GridRows, text: (v: unknown, column: number) => string): number[] {
  // The first and the last rows: later values are often the longer ones.
  const picks: number[] = [];
  for (let r = 0; r < Math.min(rows.length, 150); r++) picks.push(r);
  for (let r = Math.max(150, rows.length - 150); r < rows.length; r++) picks.push(r);
  return columns.map((c, i) => {
    let w = c.length;
    for (const r of picks) {
      const row = rows.at(r);
      const l = row ? text(row[i], i).length : 0;
      if (l > w) w = l;
    }
    return Math.max(70, Math.min(420, w * 7.6 + 22));
  });
}

/**
 * Follows a drag of the column's header edge from `e`: `dragged` gets the widths as they are
 * dragged, then null once the pointer is let go and `set` gets the widths it ended with.
 */
export function dragWidth(e: PointerEvent, column: number, widths: number[], dragged: (w: number[] | null) => void, set?: (w: number[]) => void): void {
  e.preventDefault();
  e.stopPropagation();
  const startX = e.clientX;
  const base = widths.slice();
  let now = base;
  const move = (ev: PointerEvent) => {
    now = base.slice();
    now[column] = Math.max(MIN_WIDTH, Math.round(base[column] + ev.clientX - startX));
    dragged(now);
  };
  const up = () => {
    window.removeEventListener("pointermove", move);
    window.removeEventListener("pointerup", up);
    dragged(null);
    set?.(now);
  };
  window.addEventListener("pointermove", move);
  window.addEventListener("pointerup", up);
}

/** ArrowLeft and ArrowRight on a column's header edge narrow and widen it by 10 pixels. */
export function keyWidth(e: KeyboardEvent, column: number, widths: number[], set?: (w: number[]) => void): void {
  const step = e.key === "ArrowLeft" ? -10 : e.key === "ArrowRight" ? 10 : 0;
  if (!step) return;
  e.preventDefault();
  e.stopPropagation();
  const next = widths.slice();
  next[column] = Math.max(MIN_WIDTH, next[column] + step);
  set?.(next);
}
