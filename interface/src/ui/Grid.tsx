// A virtualised data grid: only the rows in view are in the document, so a million rows
// scroll as smoothly as a hundred. Rows are arrays of cells (or made one at a time as they are
// drawn); an order array sorts them without moving them, and a limit draws the first of them.
// The painting, the keys and the column widths are modules of their own in grid/; this
// component wires them to the document.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { Painter, ROW_HEIGHT, type GridRows } from "./grid/paint";
import { keyMove, type Cell } from "./grid/keys";
import { dragWidth, keyWidth, widthOf } from "./grid/resize";

export { ROW_HEIGHT, type GridRows };

const MAX_SPACER = 8_000_000; // below every engine's limit for one element's height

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

// What the grid keeps for as long as it is shown is made outside its render: a closure made
// in a render would hold that render's rows (a first answer) until the grid goes away.
const newPainter = () => new Painter();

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

/** Draws the rows again at the scroll position, once a frame, without a render of the grid. */
function scrolled(frame: { current: number }, scroller: { current: HTMLDivElement | null }, host: { current: HTMLDivElement | null }, painter: Painter) {
  if (frame.current) return;
  frame.current = requestAnimationFrame(() => {
    frame.current = 0;
    if (!scroller.current) return;
    painter.scrollTop = scroller.current.scrollTop;
    painter.paint(host.current);
  });
}

export function Grid(p: GridProps) {
  const scroller = useRef<HTMLDivElement>(null);
  const windowEl = useRef<HTMLDivElement>(null);
  const [painter] = useState(newPainter);
  const [height, setHeight] = useState(400);
  const frame = useRef(0);
  const drawn = useRef(false);

  const all = p.order ? Math.min(p.order.length, p.rows.length) : p.rows.length;
  const count = p.limit !== undefined && p.limit >= 0 ? Math.min(all, p.limit) : all;
  const measured = useMemo(() => widthOf(p.columns, p.rows, p.cellText), [p.columns, p.rows]);
  const [dragged, setDragged] = useState<number[] | null>(null);
  const kept = p.widths && p.widths.length === p.columns.length ? p.widths : null;
  const widths = dragged ?? kept ?? measured;
  const totalWidth = widths.reduce((a, b) => a + b, 0);
  const full = count * ROW_HEIGHT;
  const spacer = Math.min(full, MAX_SPACER);
  // With very many rows the scroll range is scaled down to what an element can be.
  const scale = full > spacer && spacer > height ? (full - height) / (spacer - height) : 1;
  const { active, anchor, setActive, setAnchor, onKey, onCellDown } = useCursor(p, count, height, scale, scroller, painter);
  const selection = anchor === null ? null : { lo: Math.min(anchor, active.row), hi: Math.max(anchor, active.row) };
  painter.view = { rows: p.rows, order: p.order, columns: p.columns.length, count, height, scale, widths, active, selection, cellText: p.cellText, isNumber: p.isNumber };

  useLayoutEffect(followHeight(scroller, setHeight), []);

  useLayoutEffect(() => {
    // A new answer starts at the top.
    setActive({ row: 0, col: 0 });
    setAnchor(null);
    if (scroller.current) scroller.current.scrollTop = 0;
    painter.scrollTop = 0;
    drawn.current = false;
  }, [p.rows]);

  useLayoutEffect(() => painter.paint(windowEl.current));

  useEffect(() => {
    if (!drawn.current && count > 0) {
      drawn.current = true;
      p.onFirstDraw?.();
    }
  });
  useEffect(cancelFrame(frame), []);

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
      <div class="grid-scroll" ref={scroller} onScroll={() => scrolled(frame, scroller, windowEl, painter)}>
        <GridHead {...p} widths={widths} totalWidth={totalWidth} dragged={setDragged} />
        <div role="rowgroup" class="grid-body" style={{ height: spacer + "px", width: totalWidth + "px" }} onMouseDown={onCellDown}>
          {/* Filled by the painter: recycled row elements in one moved block. */}
          <div class="grid-window" ref={windowEl} style={{ width: totalWidth + "px" }} />
        </div>
      </div>
    </div>
  );
}

/**
 * The active cell and the selected rows, moved by the keys (and copied with Ctrl+C) and by a
 * click, the rows' view scrolled to keep the active row in it.
 */
function useCursor(p: GridProps, count: number, height: number, scale: number, scroller: { current: HTMLDivElement | null }, painter: Painter) {
  const [active, setActive] = useState<Cell>({ row: 0, col: 0 });
  const [anchor, setAnchor] = useState<number | null>(null);
  const rowAt = (i: number) => (p.order ? p.order[i] : i);
  const reveal = (row: number) => {
    const el = scroller.current;
    if (!el) return;
    const y = row * ROW_HEIGHT;
    const top = el.scrollTop * scale;
    if (y < top) el.scrollTop = y / scale;
    else if (y + ROW_HEIGHT > top + height) el.scrollTop = (y + ROW_HEIGHT - height) / scale;
    painter.scrollTop = el.scrollTop;
  };

  const onKey = (e: KeyboardEvent) => {
    const move = keyMove(e, { active, anchor, count, columns: p.columns.length, page: Math.max(1, Math.floor(height / ROW_HEIGHT) - 1) });
    if (!move) return;
    e.preventDefault();
    if (move.kind === "copyRows") {
      const idx: number[] = [];
      for (let i = move.from; i <= move.to; i++) idx.push(rowAt(i));
      p.onCopy?.(p.rowsText(idx));
    } else if (move.kind === "copyCell") {
      const r = p.rows.at(rowAt(move.cell.row));
      p.onCopy?.(p.cellText(r ? r[move.cell.col] : null, move.cell.col));
    } else {
      setAnchor(move.anchor);
      setActive(move.active);
      if (move.reveal) reveal(move.active.row);
    }
  };

  const onCellDown = (e: MouseEvent) => {
    const cell = (e.target as HTMLElement).closest<HTMLElement>("[data-col]");
    const row = cell?.parentElement?.dataset.row;
    if (!cell || row === undefined) return;
    if (e.shiftKey) setAnchor(anchor ?? active.row);
    else setAnchor(null);
    setActive({ row: Number(row), col: Number(cell.dataset.col) });
  };
  return { active, anchor, setActive, setAnchor, onKey, onCellDown };
}

/** The header row: a sort button per column and, when columns can be resized, its edge. */
function GridHead(p: GridProps & { widths: number[]; totalWidth: number; dragged: (w: number[] | null) => void }) {
  const { widths } = p;
  return (
    <div role="rowgroup" class="grid-head" style={{ width: p.totalWidth + "px" }}>
      <div role="row" aria-rowindex={1} class="grid-row head" style={{ gridTemplateColumns: widths.map((w) => w + "px").join(" ") }}>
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
                  onPointerDown={(e) => dragWidth(e, i, widths, p.dragged, p.onWidths)}
                  onKeyDown={(e) => keyWidth(e, i, widths, p.onWidths)}
                />
              )}
            </div>
          );
        })}
      </div>
    </div>
  );
}
