// A context menu (role menu): arrow keys move, Enter chooses, Escape closes.
import { useEffect, useRef, useState } from "preact/hooks";

export interface MenuItemView {
  id: string;
  label: string;
  separator?: boolean;
  danger?: boolean;
  disabled?: boolean;
  children?: MenuItemView[];
}

export function Menu(p: { label: string; x: number; y: number; items: MenuItemView[]; onChoose: (id: string) => void; onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const [open, setOpen] = useState<string | null>(null);
  useEffect(() => {
    ref.current?.querySelector<HTMLElement>("[role=menuitem]")?.focus();
    const away = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) p.onClose();
    };
    document.addEventListener("mousedown", away);
    return () => document.removeEventListener("mousedown", away);
  }, []);
  const onKey = (e: KeyboardEvent) => {
    const items = [...(ref.current?.querySelectorAll<HTMLElement>("[role=menuitem]") ?? [])];
    const i = items.indexOf(document.activeElement as HTMLElement);
    if (e.key === "ArrowDown") items[(i + 1) % items.length]?.focus();
    else if (e.key === "ArrowUp") items[(i - 1 + items.length) % items.length]?.focus();
    else if (e.key === "Escape" || e.key === "Tab") p.onClose();
    else return;
    e.preventDefault();
    e.stopPropagation();
  };
  const style = {
    left: Math.min(p.x, window.innerWidth - 240) + "px",
    top: Math.min(p.y, window.innerHeight - 30 - p.items.length * 28) + "px",
  };
  const render = (items: MenuItemView[]) =>
    items.map((it) =>
      it.separator ? (
        <div role="separator" class="menu-sep" key={it.id} />
      ) : it.children ? (
        <div role="none" class="menu-sub" key={it.id}>
          <div
            role="menuitem"
            tabIndex={-1}
            aria-haspopup="menu"
            aria-expanded={open === it.id ? "true" : "false"}
            class="menu-item"
            onClick={() => setOpen(open === it.id ? null : it.id)}
            onKeyDown={(e) => {
              if (e.key === "Enter" || e.key === "ArrowRight" || e.key === " ") {
                e.preventDefault();
                setOpen(it.id);
              }
            }}
          >
            {it.label} <span aria-hidden="true">▸</span>
          </div>
          {open === it.id && (
            <div role="menu" aria-label={it.label} class="menu nested">
              {render(it.children)}
            </div>
          )}
        </div>
      ) : (
        <div
          role="menuitem"
          tabIndex={-1}
          key={it.id}
          aria-disabled={it.disabled ? "true" : undefined}
          class={"menu-item" + (it.danger ? " danger" : "")}
          onClick={() => !it.disabled && (p.onClose(), p.onChoose(it.id))}
          onKeyDown={(e) => {
            if ((e.key === "Enter" || e.key === " ") && !it.disabled) {
              e.preventDefault();
              p.onClose();
              p.onChoose(it.id);
            }
          }}
        >
          {it.label}
        </div>
      ),
    );
  return (
    <div class="menu" role="menu" aria-label={p.label} ref={ref} style={style} onKeyDown={onKey}>
      {render(p.items)}
    </div>
  );
}
