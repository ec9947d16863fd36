// The grid's painting: the rows in view drawn into recycled row elements, kept in the document
// in the order of their rows inside one moved block. A scroll of a few rows moves that many
// elements from one end of the block to the other and rewrites only them; a longer jump rewrites
// the texts of the rows in place. Only what changed is written, and nothing is read from the layout.

export const ROW_HEIGHT = 24;
const OVERSCAN = 3;

/** What the grid reads its rows from: an array of them, or anything that gives row i. */
export interface GridRows {
  readonly length: number;
  at(i: number): readonly unknown[] | undefined;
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

/** What a paint draws: the grid's rows and how it shows them at its latest render. */
export interface PaintView {
  rows: GridRows;
  order: Uint32Array | null | undefined;
  columns: number;
  /** The number of rows drawn (of the order, within the limit). */
  count: number;
  /** The height of the rows' view. */
  height: number;
  /** The scroll range's scale (above 1 with more rows than an element can be high). */
  scale: number;
  widths: number[];
  active: { row: number; col: number };
  /** The selected rows (positions in the order), none without a selection. */
  selection: { lo: number; hi: number } | null;
  cellText: (v: unknown, column: number) => string;
  isNumber?: (v: unknown) => boolean;
}

const isJsNumber = (v: unknown) => typeof v === "number";

/**
 * The painted rows of one grid, kept for as long as it is shown. It holds only the view of the
 * latest render (`view`), never one of an earlier render, so an earlier answer's rows are let go.
 */
export class Painter {
  view: PaintView | null = null;
  /** The scroll position the rows are drawn for. */
  scrollTop = 0;
  private slots: RowSlot[] = [];
  private spare: RowSlot[] = [];
  // The rows the slots were filled from: a new answer starts them afresh.
  private painted: GridRows | null = null;
  // The first row in view when the rows were last drawn.
  private lastTop = 0;

  paint(host: HTMLElement | null): void {
    const v = this.view;
    if (!host || !v) return;
    const { columns, count, height, scale, widths, active, selection, rows, order } = v;
    const virtualTop = this.scrollTop * scale;
    // Spare rows above and below the view are for the next small scroll; a jump past a whole
    // view (a drag of the scroll bar, a fling) draws the rows in view only.
    const top = Math.floor(virtualTop / ROW_HEIGHT);
    const jumped = Math.abs(top - this.lastTop) > Math.ceil(Math.max(0, height) / ROW_HEIGHT);
    this.lastTop = top;
    const spareRows = jumped ? 0 : OVERSCAN;
    const first = Math.max(0, top - spareRows);
    const last = Math.min(count, Math.max(top + 1, Math.ceil((virtualTop + height) / ROW_HEIGHT)) + spareRows);
    const wanted = Math.max(0, last - first);
    const pool = this.place(host, rows, columns, first, wanted);
    const number = v.isNumber ?? isJsNumber;
    for (let k = 0; k < wanted; k++) {
      const s = pool[k];
      const i = first + k;
      const selected = selection !== null && i >= selection.lo && i <= selection.hi;
      const rowClass = "grid-row" + (selected ? " selected" : i % 2 ? " odd" : "");
      if (s.rowClass !== rowClass) s.el.className = s.rowClass = rowClass;
      if (s.row !== i) {
        s.row = i;
        s.el.setAttribute("aria-rowindex", String(i + 2));
        s.el.dataset.row = String(i);
      }
      const r = rows.at(order ? order[i] : i) ?? [];
      for (let c = 0; c < columns; c++) {
        const value = r[c];
        const text = v.cellText(value, c);
        if (s.shown[c] !== text) s.texts[c].data = s.shown[c] = text;
        const isActive = i === active.row && c === active.col;
        const cls = (number(value) ? "cell num" : value === null || value === undefined ? "cell null" : "cell") + (isActive ? " active" : "");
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
    host.style.transform = `translateY(${first * ROW_HEIGHT - (virtualTop - this.scrollTop)}px)`;
  }

  /** The row elements for `wanted` rows from `first`: those shown moved, more made, the rest put aside. */
  private place(host: HTMLElement, rows: GridRows, columns: number, first: number, wanted: number): RowSlot[] {
    let pool = this.slots;
    if (this.painted !== rows || (pool.length > 0 && pool[0].cells.length !== columns)) {
      for (const s of pool) s.el.remove();
      pool = this.slots = [];
      this.spare = [];
      this.painted = rows;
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
      const s = this.spare.pop() ?? makeSlot(columns);
      host.appendChild(s.el);
      pool.push(s);
    }
    while (pool.length > wanted) {
      const s = pool.pop()!;
      s.el.remove();
      this.spare.push(s);
    }
    return pool;
  }
}
