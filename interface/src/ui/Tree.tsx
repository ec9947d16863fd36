// An accessible tree (role tree/treeitem) over a flat list of visible items; the keyboard
// moves, opens and closes items as the ARIA tree pattern describes.
import type { ComponentChildren } from "preact";
import { useRef } from "preact/hooks";

export interface TreeItem {
  key: string;
  label: string;
  level: number;
  expandable: boolean;
  expanded: boolean;
  /** Decoration before the text (hidden from the accessible name). */
  icon?: ComponentChildren;
  /** Decoration after the text (hidden from the accessible name). */
  badge?: ComponentChildren;
  title?: string;
  /** Not an item of its own: a line of status (loading, error, empty) under its parent. */
  note?: "loading" | "error" | "empty";
  className?: string;
  /** The label is a name of the server's or the user's own, never to be translated. */
  verbatim?: boolean;
}

export function Tree(p: {
  label: string;
  items: TreeItem[];
  selected: string | null;
  onSelect: (key: string) => void;
  onToggle: (key: string, open: boolean) => void;
  onActivate?: (key: string) => void;
  onMenu?: (key: string, x: number, y: number) => void;
}) {
  const ref = useRef<HTMLUListElement>(null);
  const real = p.items.filter((i) => !i.note);
  const current = p.selected && real.some((i) => i.key === p.selected) ? p.selected : real[0]?.key ?? null;

  const focusKey = (key: string) => {
    p.onSelect(key);
    requestAnimationFrame(() => {
      const el = ref.current?.querySelector<HTMLElement>(`[data-key="${CSS.escape(key)}"]`);
      el?.focus();
    });
  };

  const onKey = (e: KeyboardEvent, item: TreeItem) => {
    const i = real.findIndex((x) => x.key === item.key);
    switch (e.key) {
      case "ArrowDown":
        if (i + 1 < real.length) focusKey(real[i + 1].key);
        break;
      case "ArrowUp":
        if (i > 0) focusKey(real[i - 1].key);
        break;
      case "Home":
        if (real.length) focusKey(real[0].key);
        break;
      case "End":
        if (real.length) focusKey(real[real.length - 1].key);
        break;
      case "ArrowRight":
        if (item.expandable && !item.expanded) p.onToggle(item.key, true);
        else if (item.expanded && real[i + 1] && real[i + 1].level > item.level) focusKey(real[i + 1].key);
        break;
      case "ArrowLeft":
        if (item.expanded) p.onToggle(item.key, false);
        else {
          for (let j = i - 1; j >= 0; j--)
            if (real[j].level < item.level) {
              focusKey(real[j].key);
              break;
            }
        }
        break;
      case "Enter":
        if (p.onActivate) p.onActivate(item.key);
        else if (item.expandable) p.onToggle(item.key, !item.expanded);
        break;
      case "ContextMenu":
      case "F10":
        if (e.key === "F10" && !e.shiftKey) return;
        if (p.onMenu) {
          const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
          p.onMenu(item.key, r.left + 24, r.bottom);
        }
        break;
      default:
        return;
    }
    e.preventDefault();
    e.stopPropagation();
  };

  return (
    <ul class="tree" role="tree" aria-label={p.label} ref={ref}>
      {p.items.map((item) =>
        item.note ? (
          <li role="none" class={"tree-note " + item.note} style={{ paddingLeft: item.level * 14 + 22 + "px" }} key={item.key}>
            {item.label}
          </li>
        ) : (
          <li
            role="treeitem"
            key={item.key}
            data-key={item.key}
            aria-level={item.level + 1}
            aria-expanded={item.expandable ? (item.expanded ? "true" : "false") : undefined}
            aria-selected={item.key === current ? "true" : "false"}
            tabIndex={item.key === current ? 0 : -1}
            class={"tree-item" + (item.key === current ? " selected" : "") + (item.className ? " " + item.className : "")}
            style={{ paddingLeft: item.level * 14 + 4 + "px" }}
            title={item.title}
            onClick={() => p.onSelect(item.key)}
            onFocus={() => item.key !== p.selected && p.onSelect(item.key)}
            onDblClick={() => (p.onActivate ? p.onActivate(item.key) : item.expandable && p.onToggle(item.key, !item.expanded))}
            onKeyDown={(e) => onKey(e, item)}
            onContextMenu={(e) => {
              if (!p.onMenu) return;
              e.preventDefault();
              p.onSelect(item.key);
              p.onMenu(item.key, e.clientX, e.clientY);
            }}
          >
            <span
              class={"twisty" + (item.expandable ? "" : " none")}
              aria-hidden="true"
              onClick={(e) => {
                e.stopPropagation();
                if (item.expandable) p.onToggle(item.key, !item.expanded);
              }}
            >
              {item.expandable ? (item.expanded ? "▾" : "▸") : ""}
            </span>
            {item.icon && <span class="icon" aria-hidden="true">{item.icon}</span>}
            <span class="label" translate={item.verbatim ? false : undefined}>{item.label}</span>
            {item.badge && <span class="badge" aria-hidden="true">{item.badge}</span>}
          </li>
        ),
      )}
    </ul>
  );
}
