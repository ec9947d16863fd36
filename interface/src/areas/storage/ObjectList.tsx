// The object list: a grid of folders and objects with a check box per row. Click selects one
// row, Ctrl-click adds or removes it, Shift-click a range; Space toggles the focused row, Enter
// or a double click opens it.
import { useRef, useState } from "preact/hooks";
import { language, t } from "../../stores/i18n";
import { formatSize, type Entry } from "./model";

interface ListProps {
  entries: Entry[];
  selected: ReadonlySet<string>;
  onSelect: (keys: Set<string>) => void;
  onOpen: (e: Entry) => void;
  busy: boolean;
}

/** The focused row, the anchor of a range, and what the keys and clicks do to the selection. */
function useListKeys(p: ListProps, body: { current: HTMLDivElement | null }) {
  const [focus, setFocus] = useState(0);
  const [anchor, setAnchor] = useState<number | null>(null);
  const list = p.entries;
  // A shorter list after a reload still has its one row in the tab order.
  const focused = Math.max(0, Math.min(focus, list.length - 1));

  const toggle = (i: number) => {
    const next = new Set(p.selected);
    const k = list[i].key;
    if (next.has(k)) next.delete(k);
    else next.add(k);
    p.onSelect(next);
  };
  const range = (a: number, b: number) => {
    const next = new Set<string>();
    for (let i = Math.min(a, b); i <= Math.max(a, b); i++) next.add(list[i].key);
    p.onSelect(next);
  };
  const moveTo = (i: number) => {
    const n = Math.max(0, Math.min(list.length - 1, i));
    setFocus(n);
    body.current?.querySelector<HTMLElement>(`[data-index="${n}"]`)?.focus();
  };

  const onKey = (e: KeyboardEvent, i: number) => {
    switch (e.key) {
      case "ArrowDown":
      case "ArrowUp": {
        const n = i + (e.key === "ArrowDown" ? 1 : -1);
        if (e.shiftKey) range(anchor ?? i, Math.max(0, Math.min(list.length - 1, n)));
        if (!e.shiftKey) setAnchor(null);
        else if (anchor === null) setAnchor(i);
        moveTo(n);
        break;
      }
      case "Home":
        moveTo(0);
        break;
      case "End":
        moveTo(list.length - 1);
        break;
      case " ":
        toggle(i);
        break;
      case "Enter":
        p.onOpen(list[i]);
        break;
      case "a":
      case "A":
        if (!(e.ctrlKey || e.metaKey)) return;
        p.onSelect(new Set(list.map((x) => x.key)));
        break;
      default:
        return;
    }
    e.preventDefault();
  };

  const onClick = (e: MouseEvent, i: number) => {
    if ((e.target as HTMLElement).tagName === "INPUT") return;
    setFocus(i);
    if (e.shiftKey) range(anchor ?? focused, i);
    else if (e.ctrlKey || e.metaKey) {
      toggle(i);
      setAnchor(i);
    } else {
      p.onSelect(new Set([list[i].key]));
      setAnchor(i);
    }
  };
  return { focused, setFocus, toggle, onKey, onClick };
}

/** The list's heading row, with the box that selects every row. */
function ObjectHead(p: { all: boolean; empty: boolean; onAll: () => void }) {
  return (
    <div role="rowgroup" class="objects-head">
      <div role="row" class="objects-row head" aria-rowindex={1}>
        <div role="columnheader" class="c-check">
          <input type="checkbox" aria-label={t("storage.selectAll")} checked={p.all} disabled={p.empty} onChange={p.onAll} />
        </div>
        <div role="columnheader" class="c-name">{t("storage.col.name")}</div>
        <div role="columnheader" class="c-size">{t("storage.col.size")}</div>
        <div role="columnheader" class="c-modified">{t("storage.col.modified")}</div>
        <div role="columnheader" class="c-class">{t("storage.col.class")}</div>
      </div>
    </div>
  );
}

/** A folder's or an object's row. */
function ObjectRow(p: {
  entry: Entry;
  index: number;
  selected: boolean;
  focused: boolean;
  onClick: (e: MouseEvent) => void;
  onOpen: () => void;
  onKey: (e: KeyboardEvent) => void;
  onFocus: () => void;
  onToggle: () => void;
}) {
  const e = p.entry;
  const sel = p.selected;
  const name = e.kind === "folder" ? e.name + "/" : e.name;
  const lang = language.value;
  return (
    <div
      role="row"
      aria-label={name}
      aria-rowindex={p.index + 2}
      aria-selected={sel ? "true" : "false"}
      data-index={p.index}
      tabIndex={p.focused ? 0 : -1}
      class={"objects-row" + (sel ? " selected" : "") + (e.kind === "folder" ? " folder" : "")}
      onClick={p.onClick}
      onDblClick={p.onOpen}
      onKeyDown={(ev) => ev.target === ev.currentTarget && p.onKey(ev)}
      onFocus={p.onFocus}
    >
      <div role="gridcell" class="c-check">
        <input type="checkbox" tabIndex={-1} aria-label={t("storage.selectOne", { name })} checked={sel} onChange={p.onToggle} />
      </div>
      <div role="gridcell" class="c-name" title={e.key}>
        <span aria-hidden="true" class="glyph">
          {e.kind === "folder" ? "▭" : "▯"}
        </span>
        {name}
      </div>
      <div role="gridcell" class="c-size">{e.size === null ? "" : formatSize(e.size, lang)}</div>
      <div role="gridcell" class="c-modified">{e.modified ? new Date(e.modified).toLocaleString(lang) : ""}</div>
      <div role="gridcell" class="c-class">{e.storageClass ?? ""}</div>
    </div>
  );
}

export function ObjectList(p: ListProps) {
  const body = useRef<HTMLDivElement>(null);
  const keys = useListKeys(p, body);
  const list = p.entries;
  const all = list.length > 0 && list.every((e) => p.selected.has(e.key));
  return (
    <div class="objects" role="grid" aria-label={t("storage.objects")} aria-rowcount={list.length + 1} aria-busy={p.busy ? "true" : "false"} aria-multiselectable="true">
      <ObjectHead all={all} empty={list.length === 0} onAll={() => p.onSelect(all ? new Set() : new Set(list.map((x) => x.key)))} />
      <div role="rowgroup" class="objects-body" ref={body}>
        {list.length === 0 && !p.busy && (
          <div role="row" class="objects-empty">
            <div role="gridcell">{t("storage.emptyFolder")}</div>
          </div>
        )}
        {list.map((e, i) => (
          <ObjectRow
            key={e.key}
            entry={e}
            index={i}
            selected={p.selected.has(e.key)}
            focused={i === keys.focused}
            onClick={(ev) => keys.onClick(ev, i)}
            onOpen={() => p.onOpen(e)}
            onKey={(ev) => keys.onKey(ev, i)}
            onFocus={() => keys.setFocus(i)}
            onToggle={() => keys.toggle(i)}
          />
        ))}
      </div>
    </div>
  );
}
