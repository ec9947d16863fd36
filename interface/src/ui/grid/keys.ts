// The grid's keys: moving the active cell, selecting rows, selecting all and copying. A key
// gives what the grid does next; the grid applies it.

export interface Cell {
  row: number;
  col: number;
}

/** Where the keys act: the active cell, the selection's other end, and the grid's extent. */
export interface KeyPlace {
  active: Cell;
  anchor: number | null;
  /** Rows drawn (positions in the order) and columns. */
  count: number;
  columns: number;
  /** Rows a page key moves. */
  page: number;
}

/** What a key does: moves (and selects), or copies rows (positions in the order) or one cell. */
export type KeyMove =
  | { kind: "move"; active: Cell; anchor: number | null; reveal: boolean }
  | { kind: "copyRows"; from: number; to: number }
  | { kind: "copyCell"; cell: Cell };

/** What the key does in the grid; null when the grid leaves the key alone. */
export function keyMove(e: KeyboardEvent, at: KeyPlace): KeyMove | null {
  if (at.count === 0) return null;
  const { active, anchor, count, columns, page } = at;
  let { row, col } = active;
  const mod = e.ctrlKey || e.metaKey;
  switch (e.key) {
    case "ArrowDown": row++; break;
    case "ArrowUp": row--; break;
    case "ArrowLeft": col--; break;
    case "ArrowRight": col++; break;
    case "PageDown": row += page; break;
    case "PageUp": row -= page; break;
    case "Home": if (e.ctrlKey) row = 0; else col = 0; break;
    case "End": if (e.ctrlKey) row = count - 1; else col = columns - 1; break;
    case "c":
    case "C":
      if (!mod) return null;
      if (anchor !== null && anchor !== row) return { kind: "copyRows", from: Math.min(anchor, row), to: Math.max(anchor, row) };
      return { kind: "copyCell", cell: { row, col } };
    case "a":
    case "A":
      if (!mod) return null;
      return { kind: "move", active: { row: count - 1, col }, anchor: 0, reveal: false };
    default:
      return null;
  }
  row = Math.max(0, Math.min(count - 1, row));
  col = Math.max(0, Math.min(columns - 1, col));
  const extends_ = e.shiftKey && (e.key.startsWith("Arrow") || e.key.startsWith("Page"));
  return { kind: "move", active: { row, col }, anchor: extends_ ? (anchor ?? active.row) : null, reveal: true };
}
