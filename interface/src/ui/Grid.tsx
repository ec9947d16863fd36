// A virtualised data grid: only the rows in view are in the document, so a million rows
// scroll as smoothly as a hundred. Rows are arrays of cells (or made one at a time as they are
// drawn); an order array sorts them without moving them, and a limit draws the first of them.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";

export const ROW_HEIGHT = 24;
const MAX_SPACER = 8_000_000; // below every engine's limit for one element's height
const OVERSCAN = 3;

/** What the grid reads its rows from: an array of them, or anything that gives row i. */
export interface GridRows {
  readonly length: number;
  at(i: number): readonly unknown[] | undefined;
}

export interface GridProps {
  label: string;
  columns: string[];
  rows: GridRows;
  order?: Uint32Array | null;
  /** Draws no more than the first this many rows (of the order). */
  limit?: number;
  sort?: { column: number; dir: "asc" | "desc" } | null;
  onSort?: (column: number) => void;
  sortLabel: (column: string) => string;
  /** The text of a cell of the given column (a time column shows times). */
  cellText: (v: unknown, column: number) => string;
  onCopy?: (text: string) => void;
  /** Tab-separated text of the given row indexes (into rows) with a header line. */
  rowsText: (rowIndexes: number[]) => string;
  onFirstDraw?: () => void;
  /** Column widths set by hand (kept by the caller); null: measured from the rows. */
  widths?: number[] | null;
  onWidths?: (widths: number[]) => void;
  /** Name of a column's resize handle; without it the columns cannot be resized. */
  resizeLabel?: (column: string) => string;
  /** Cells drawn as numbers (right-aligned); JS numbers when not given. */
  isNumber?: (v: unknown) => boolean;
}

const MIN_WIDTH = 40;

function widthOf(columns: string[], rows: GridRows, text: (v: unknown, column: number) => string): number[] {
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

/** One drawn row of the body: its element, its cells and what they show now. */
interface RowSlot {
  el: HTMLDivElement;
  cells: HTMLDivElement[];
  texts: Text[];
  shown: string[];
  classes: string[];
  selected: boolean[];
  widths: number[];
  row: number;
  rowClass: string;
}

function makeSlot(columns: number): RowSlot {
  const el = document.createElement("div");
  el.setAttribute("role", "row");
  const slot: RowSlot = { el, cells: [], texts: [], shown: [], classes: [], selected: [], widths: [], row: -1, rowClass: "" };
  for (let c = 0; c < columns; c++) {
    const cell = document.createElement("div");
    cell.setAttribute("role", "gridcell");
    cell.setAttribute("aria-colindex", String(c + 1));
    cell.dataset.col = String(c);
    const text = document.createTextNode("");
    cell.appendChild(text);
    el.appendChild(cell);
    slot.cells.push(cell);
    slot.texts.push(text);
    slot.shown.push("");
    slot.classes.push("");
    slot.selected.push(false);
    slot.widths.push(-1);
  }
  return slot;
}

// What the grid keeps for as long as it is shown is made outside its render: a closure made
// in a render would hold that render's rows (a first answer) until the grid goes away.
const noPaint = () => undefined;

/** Keeps the height of the rows' view as the element changes size. */
function followHeight(scroller: { current: HTMLDivElement | null }, setHeight: (h: number) => void) {
  return () => {
    const el = scroller.current;
    if (!el) return;
    setHeight(el.clientHeight - ROW_HEIGHT);
    const ro = typeof ResizeObserver === "function" ? new ResizeObserver(() => setHeight(el.clientHeight - ROW_HEIGHT)) : null;
    ro?.observe(el);
    return () => ro?.disconnect();
  };
}

function cancelFrame(frame: { current: number }) {
  return () => () => cancelAnimationFrame(frame.current);
}

export function Grid(p: GridProps) {
  const scroller = useRef<HTMLDivElement>(null);
  const windowEl = useRef<HTMLDivElement>(null);
  const slots = useRef<RowSlot[]>([]);
  const spare = useRef<RowSlot[]>([]);
  // The rows the slots were filled from: a new answer starts them afresh.
  const painted = useRef<unknown>(null);
  // The first row in view when the rows were last drawn.
  const lastTop = useRef(0);
  // The scroll position the rows were last drawn for; scrolling draws the rows straight into
  // the recycled row elements, without a render of the component.
  const scrollTop = useRef(0);
  const [height, setHeight] = useState(400);
  const [active, setActive] = useState<{ row: number; col: number }>({ row: 0, col: 0 });
  const [anchor, setAnchor] = useState<number | null>(null);
  const frame = useRef(0);
  const drawn = useRef(false);

  const all = p.order ? Math.min(p.order.length, p.rows.length) : p.rows.length;
  const count = p.limit !== undefined && p.limit >= 0 ? Math.min(all, p.limit) : all;
  const measured = useMemo(() => widthOf(p.columns, p.rows, p.cellText), [p.columns, p.rows]);
  const [dragged, setDragged] = useState<number[] | null>(null);
  const kept = p.widths && p.widths.length === p.columns.length ? p.widths : null;
  const widths = dragged ?? kept ?? measured;
  const template = widths.map((w) => w + "px").join(" ");
  const totalWidth = widths.reduce((a, b) => a + b, 0);
  const full = count * ROW_HEIGHT;
  const spacer = Math.min(full, MAX_SPACER);
  // With very many rows the scroll range is scaled down to what an element can be.
  const scale = full > spacer && spacer > height ? (full - height) / (spacer - height) : 1;

  useLayoutEffect(followHeight(scroller, setHeight), []);

  useLayoutEffect(() => {
    // A new answer starts at the top.
    setActive({ row: 0, col: 0 });
    setAnchor(null);
    if (scroller.current) scroller.current.scrollTop = 0;
    scrollTop.current = 0;
    drawn.current = false;
  }, [p.rows]);

  const rowAt = (i: number) => (p.order ? p.order[i] : i);
  const lo = anchor === null ? active.row : Math.min(anchor, active.row);
  const hi = anchor === null ? active.row : Math.max(anchor, active.row);

  // Draws the rows in view into recycled row elements, kept in the document in the order of
  // their rows inside one moved block. A scroll of a few rows moves that many elements from one
  // end of the block to the other and rewrites only them; a longer jump rewrites the texts of
  // the rows in place. Only what changed is written, and nothing is read from the layout.
  const paint = () => {
    const host = windowEl.current;
    if (!host) return;
    const columns = p.columns.length;
    const virtualTop = scrollTop.current * scale;
    // Spare rows above and below the view are for the next small scroll; a jump past a whole
    // view (a drag of the scroll bar, a fling) draws the rows in view only.
    const top = Math.floor(virtualTop / ROW_HEIGHT);
    const jumped = Math.abs(top - lastTop.current) > Math.ceil(Math.max(0, height) / ROW_HEIGHT);
    lastTop.current = top;
    const spareRows = jumped ? 0 : OVERSCAN;
    const first = Math.max(0, top - spareRows);
    const last = Math.min(count, Math.max(top + 1, Math.ceil((virtualTop + height) / ROW_HEIGHT)) + spareRows);
    const wanted = Math.max(0, last - first);
    let pool = slots.current;
    if (painted.current !== p.rows || (pool.length > 0 && pool[0].cells.length !== columns)) {
      for (const s of pool) s.el.remove();
      pool = slots.current = [];
      spare.current = [];
      painted.current = p.rows;
    }
    // The rows the block showed, moved to where they are wanted now.
    const was = pool.length > 0 ? pool[0].row : first;
    const shift = first - was;
    if (shift > 0 && shift < pool.length) {
      const moved = pool.splice(0, shift);
      for (const s of moved) host.appendChild(s.el);
      pool.push(...moved);
    } else if (shift < 0 && -shift < pool.length) {
      const moved = pool.splice(pool.length + shift, -shift);
      const before = pool[0].el;
      for (const s of moved) host.insertBefore(s.el, before);
      pool.unshift(...moved);
    }
    while (pool.length < wanted) {
      const s = spare.current.pop() ?? makeSlot(columns);
      host.appendChild(s.el);
      pool.push(s);
    }
    while (pool.length > wanted) {
      const s = pool.pop()!;
      s.el.remove();
      spare.current.push(s);
    }
    const number = p.isNumber ?? ((v: unknown) => typeof v === "number");
    for (let k = 0; k < wanted; k++) {
      const s = pool[k];
      const i = first + k;
      const selected = anchor !== null && i >= lo && i <= hi;
      const rowClass = "grid-row" + (selected ? " selected" : i % 2 ? " odd" : "");
      if (s.rowClass !== rowClass) s.el.className = s.rowClass = rowClass;
      if (s.row !== i) {
        s.row = i;
        s.el.setAttribute("aria-rowindex", String(i + 2));
        s.el.dataset.row = String(i);
      }
      const r = p.rows.at(rowAt(i)) ?? [];
      for (let c = 0; c < columns; c++) {
        const v = r[c];
        const text = p.cellText(v, c);
        if (s.shown[c] !== text) s.texts[c].data = s.shown[c] = text;
        const isActive = i === active.row && c === active.col;
        const cls = (number(v) ? "cell num" : v === null || v === undefined ? "cell null" : "cell") + (isActive ? " active" : "");
        const cell = s.cells[c];
        if (s.classes[c] !== cls) {
          const wasActive = s.classes[c].endsWith(" active");
          cell.className = s.classes[c] = cls;
          if (isActive) cell.id = "grid-active";
          else if (wasActive) cell.removeAttribute("id");
        }
        const on = selected || isActive;
        if (on !== s.selected[c]) {
          s.selected[c] = on;
          if (on) cell.setAttribute("aria-selected", "true");
          else cell.removeAttribute("aria-selected");
        }
        if (s.widths[c] !== widths[c]) {
          s.widths[c] = widths[c];
          cell.style.width = widths[c] + "px";
        }
      }
    }
    // Rows are placed in scaled space: one moved block of rows, not one moved layer per row.
    host.style.transform = `translateY(${first * ROW_HEIGHT - (virtualTop - scrollTop.current)}px)`;
  };
  const paintRef = useRef<() => void>(noPaint);
  paintRef.current = paint;

  useLayoutEffect(() => paint());

  useEffect(() => {
    if (!drawn.current && count > 0) {
      drawn.current = true;
      p.onFirstDraw?.();
    }
  });

  const onScroll = () => {
    if (frame.current) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      if (!scroller.current) return;
      scrollTop.current = scroller.current.scrollTop;
      paintRef.current();
    });
  };
  useEffect(cancelFrame(frame), []);

  const reveal = (row: number) => {
    const el = scroller.current;
    if (!el) return;
    const y = row * ROW_HEIGHT;
    const top = el.scrollTop * scale;
    if (y < top) el.scrollTop = y / scale;
    else if (y + ROW_HEIGHT > top + height) el.scrollTop = (y + ROW_HEIGHT - height) / scale;
    scrollTop.current = el.scrollTop;
  };

  const copy = (text: string) => {
    if (p.onCopy) p.onCopy(text);
  };

  const onKey = (e: KeyboardEvent) => {
    if (count === 0) return;
    let { row, col } = active;
    const page = Math.max(1, Math.floor(height / ROW_HEIGHT) - 1);
    switch (e.key) {
      case "ArrowDown": row++; break;
      case "ArrowUp": row--; break;
      case "ArrowLeft": col--; break;
      case "ArrowRight": col++; break;
      case "PageDown": row += page; break;
      case "PageUp": row -= page; break;
      case "Home": if (e.ctrlKey) row = 0; else col = 0; break;
      case "End": if (e.ctrlKey) row = count - 1; else col = p.columns.length - 1; break;
      case "c":
      case "C":
        if (e.ctrlKey || e.metaKey) {
          e.preventDefault();
          if (anchor !== null && anchor !== row) {
            const lo = Math.min(anchor, row), hi = Math.max(anchor, row);
            const idx: number[] = [];
            for (let i = lo; i <= hi; i++) idx.push(rowAt(i));
            copy(p.rowsText(idx));
          } else {
            const r = p.rows.at(rowAt(row));
            copy(p.cellText(r ? r[col] : null, col));
          }
        }
        return;
      case "a":
      case "A":
        if (e.ctrlKey || e.metaKey) {
          e.preventDefault();
          setAnchor(0);
          setActive({ row: count - 1, col });
        }
        return;
      default:
        return;
    }
    e.preventDefault();
    row = Math.max(0, Math.min(count - 1, row));
    col = Math.max(0, Math.min(p.columns.length - 1, col));
    if (e.shiftKey && e.key.startsWith("Arrow") || e.shiftKey && e.key.startsWith("Page")) {
      if (anchor === null) setAnchor(active.row);
    } else setAnchor(null);
    setActive({ row, col });
    reveal(row);
  };

  const onCellDown = (e: MouseEvent) => {
    const cell = (e.target as HTMLElement).closest<HTMLElement>("[data-col]");
    const row = cell?.parentElement?.dataset.row;
    if (!cell || row === undefined) return;
    if (e.shiftKey) setAnchor(anchor ?? active.row);
    else setAnchor(null);
    setActive({ row: Number(row), col: Number(cell.dataset.col) });
  };

  // Dragging a header's right edge sets that column's width; the caller keeps the result.
  const startResize = (e: PointerEvent, column: number) => {
    e.preventDefault();
    e.stopPropagation();
    const startX = e.clientX;
    const base = widths.slice();
    let now = base;
    const move = (ev: PointerEvent) => {
      now = base.slice();
      now[column] = Math.max(MIN_WIDTH, Math.round(base[column] + ev.clientX - startX));
      setDragged(now);
    };
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      setDragged(null);
      p.onWidths?.(now);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };
  const resizeKey = (e: KeyboardEvent, column: number) => {
    const step = e.key === "ArrowLeft" ? -10 : e.key === "ArrowRight" ? 10 : 0;
    if (!step) return;
    e.preventDefault();
    e.stopPropagation();
    const next = widths.slice();
    next[column] = Math.max(MIN_WIDTH, next[column] + step);
    p.onWidths?.(next);
  };

  return (
    <div
      class="grid"
      role="grid"
      aria-label={p.label}
      aria-rowcount={count + 1}
      aria-colcount={p.columns.length}
      aria-multiselectable="true"
      tabIndex={0}
      aria-activedescendant={count > 0 ? "grid-active" : undefined}
      onKeyDown={onKey}
    >
      <div class="grid-scroll" ref={scroller} onScroll={onScroll}>
        <div role="rowgroup" class="grid-head" style={{ width: totalWidth + "px" }}>
          <div role="row" aria-rowindex={1} class="grid-row head" style={{ gridTemplateColumns: template }}>
            {p.columns.map((c, i) => {
              const dir = p.sort && p.sort.column === i ? p.sort.dir : null;
              return (
                <div role="columnheader" aria-colindex={i + 1} aria-sort={dir === "asc" ? "ascending" : dir === "desc" ? "descending" : "none"} class="cell">
                  <button type="button" class="sort" tabIndex={-1} title={p.sortLabel(c)} aria-label={p.sortLabel(c)} onClick={() => p.onSort?.(i)}>
                    <span>{c}</span>
                    <span aria-hidden="true" class="arrow">{dir === "asc" ? "▲" : dir === "desc" ? "▼" : ""}</span>
                  </button>
                  {p.resizeLabel && (
                    <div
                      role="separator"
                      aria-orientation="vertical"
                      aria-label={p.resizeLabel(c)}
                      aria-valuenow={widths[i]}
                      tabIndex={0}
                      class="col-resize"
                      onPointerDown={(e) => startResize(e, i)}
                      onKeyDown={(e) => resizeKey(e, i)}
                    />
                  )}
                </div>
              );
            })}
          </div>
        </div>
        <div role="rowgroup" class="grid-body" style={{ height: spacer + "px", width: totalWidth + "px" }} onMouseDown={onCellDown}>
          {/* Filled by paint(): recycled row elements in one moved block. */}
          <div class="grid-window" ref={windowEl} style={{ width: totalWidth + "px" }} />
        </div>
      </div>
    </div>
  );
}
