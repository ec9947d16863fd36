// Where widgets stand on a dashboard's grid: a place for a new one, and a move or a resize that
// keeps every widget inside the columns and pushes the ones it would cover further down.

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface Placed {
  id: string;
  position: Rect;
}

export const MAX_HEIGHT = 24;

export function overlaps(a: Rect, b: Rect): boolean {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

/** The rectangle made whole and fitted into the columns: at least one cell, never past the right edge. */
export function clampRect(r: Rect, columns: number): Rect {
  const cols = Math.max(1, Math.floor(columns) || 1);
  const whole = (v: number, min: number) => (Number.isFinite(v) ? Math.max(min, Math.round(v)) : min);
  const width = Math.min(cols, whole(r.width, 1));
  const height = Math.min(MAX_HEIGHT, whole(r.height, 1));
  const x = Math.min(cols - width, whole(r.x, 0));
  const y = whole(r.y, 0);
  return { x, y, width, height };
}

/** The first free place for a widget of this size, row by row from the top left. */
export function firstFree(widgets: Placed[], width: number, height: number, columns: number): Rect {
  const size = clampRect({ x: 0, y: 0, width, height }, columns);
  const bottom = widgets.reduce((m, w) => Math.max(m, w.position.y + w.position.height), 0);
  for (let y = 0; y <= bottom; y++)
    for (let x = 0; x + size.width <= Math.max(1, columns); x++) {
      const r = { ...size, x, y };
      if (!widgets.some((w) => overlaps(w.position, r))) return r;
    }
  return { ...size, x: 0, y: bottom };
}

/**
 * The widgets after `id` takes the rectangle `to`: it stands where it was asked to (fitted into
 * the columns), and every widget it would cover moves down just below it, in turn pushing the
 * ones it then covers. Only positions change; the order of the list stays.
 */
export function moveWidget(widgets: Placed[], id: string, to: Rect, columns: number): Placed[] {
  const target = widgets.find((w) => w.id === id);
  if (!target) return widgets;
  const placed = new Map<string, Rect>();
  placed.set(id, clampRect(to, columns));
  // The others from the top down, each pushed below whatever already stands where it would go.
  const rest = widgets
    .filter((w) => w.id !== id)
    .map((w) => ({ id: w.id, position: clampRect(w.position, columns) }))
    .sort((a, b) => a.position.y - b.position.y || a.position.x - b.position.x);
  for (const w of rest) {
    const r = { ...w.position };
    for (;;) {
      const hit = [...placed.values()].filter((p) => overlaps(p, r));
      if (hit.length === 0) break;
      r.y = Math.max(...hit.map((p) => p.y + p.height));
    }
    placed.set(w.id, r);
  }
  return widgets.map((w) => ({ ...w, position: placed.get(w.id)! }));
}

/** The ids whose position differs between two layouts of the same widgets. */
export function changedIds(before: Placed[], after: Placed[]): string[] {
  const old = new Map(before.map((w) => [w.id, w.position]));
  return after
    .filter((w) => {
      const p = old.get(w.id);
      return !p || p.x !== w.position.x || p.y !== w.position.y || p.width !== w.position.width || p.height !== w.position.height;
    })
    .map((w) => w.id);
}

/** The number of rows the grid needs to show every widget. */
export function rowsNeeded(widgets: Placed[], least = 4): number {
  return Math.max(least, ...widgets.map((w) => w.position.y + w.position.height));
}
