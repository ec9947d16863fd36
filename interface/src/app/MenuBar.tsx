// In a browser there is no native menu: the headless channel hands its menu over and this bar
// shows it; choosing an item goes back through the channel like a click on the native one.
import { useEffect, useRef, useState } from "preact/hooks";
import { clickMenu, readMenu } from "./state";
import type { MenuEntry } from "../core/types";
import { language, t } from "../stores/i18n";
import { menuVersion } from "../stores/ui";

// An item's text is its label, then a tab and its keys when it has a shortcut ("Save As\tCtrl+Shift+S"),
// the keys taken from the same table the window's menu and the settings use.
const label = (text = "") => text.split("\t")[0];
const keys = (text = ""): string | null => {
  const i = text.indexOf("\t");
  return i < 0 ? null : text.slice(i + 1);
};

export function MenuBar() {
  const [menus, setMenus] = useState<MenuEntry[]>([]);
  const [open, setOpen] = useState<number | null>(null);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    // The core rebuilds its menu a moment after a language change.
    return readMenu(setMenus);
  }, [language.value, menuVersion.value]);
  useEffect(() => {
    const away = (e: MouseEvent) => ref.current && !ref.current.contains(e.target as Node) && setOpen(null);
    document.addEventListener("mousedown", away);
    return () => document.removeEventListener("mousedown", away);
  }, []);
  // An open menu closes on Escape wherever the focus is (a click does not always move it into
  // the bar), and the focus goes back to its title.
  useEffect(() => {
    if (open === null) return;
    const escape = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      setOpen(null);
      ref.current?.querySelectorAll<HTMLElement>(".menubar-top")[open]?.focus();
    };
    window.addEventListener("keydown", escape, true);
    return () => window.removeEventListener("keydown", escape, true);
  }, [open]);
  if (menus.length === 0) return null;
  const click = (id: string) => {
    setOpen(null);
    void clickMenu(id);
  };
  const onBarKey = (e: KeyboardEvent) => {
    const list = [...(ref.current?.querySelectorAll<HTMLElement>(open === null ? ".menubar-top" : ".menu [role^=menuitem]") ?? [])];
    const i = list.indexOf(document.activeElement as HTMLElement);
    if (e.key === "Escape") setOpen(null);
    else if (open === null && (e.key === "ArrowRight" || e.key === "ArrowLeft")) list[(i + (e.key === "ArrowRight" ? 1 : -1) + list.length) % list.length]?.focus();
    else if (open !== null && (e.key === "ArrowDown" || e.key === "ArrowUp")) list[(i + (e.key === "ArrowDown" ? 1 : -1) + list.length) % list.length]?.focus();
    else return;
    e.preventDefault();
  };
  return (
    <div class="menubar" role="menubar" aria-label={t("app.menu")} ref={ref} onKeyDown={onBarKey}>
      {menus.map((m, i) => (
        <div class="menubar-entry" key={i}>
          <button
            type="button"
            role="menuitem"
            class="menubar-top"
            aria-haspopup="menu"
            aria-expanded={open === i ? "true" : "false"}
            onClick={() => setOpen(open === i ? null : i)}
            onKeyDown={(e) => {
              if (e.key === "ArrowDown") {
                e.preventDefault();
                setOpen(i);
                requestAnimationFrame(() => ref.current?.querySelector<HTMLElement>(".menu [role^=menuitem]")?.focus());
              }
            }}
          >
            {m.text}
          </button>
          {open === i && (
            <div class="menu dropdown" role="menu" aria-label={m.text}>
              <MenuItems list={m.items ?? []} onClick={click} />
            </div>
          )}
        </div>
      ))}
    </div>
  );
}

/** A menu's entries: separators, groups of a submenu's entries, items and check items with their keys. */
function MenuItems({ list, onClick }: { list: MenuEntry[]; onClick: (id: string) => void }) {
  return (
    <>
      {list.map((m, i) =>
        m.kind === "separator" ? (
          <div role="separator" class="menu-sep" key={i} />
        ) : m.kind === "submenu" ? (
          <div role="group" aria-label={m.text} class="menu-group" key={i}>
            <div class="menu-group-title" aria-hidden="true">{m.text}</div>
            <MenuItems list={m.items ?? []} onClick={onClick} />
          </div>
        ) : (
          <div
            role={m.kind === "check" ? "menuitemcheckbox" : "menuitem"}
            aria-checked={m.kind === "check" ? (m.checked ? "true" : "false") : undefined}
            aria-disabled={m.enabled === false ? "true" : undefined}
            tabIndex={-1}
            aria-label={label(m.text)}
            aria-keyshortcuts={keys(m.text)?.replace(/Ctrl/g, "Control") ?? undefined}
            class="menu-item"
            key={m.id}
            onClick={() => m.enabled !== false && m.id && onClick(m.id)}
            onKeyDown={(e) => {
              if ((e.key === "Enter" || e.key === " ") && m.id) {
                e.preventDefault();
                onClick(m.id);
              }
            }}
          >
            {m.kind === "check" && <span aria-hidden="true" class="check">{m.checked ? "✓" : ""}</span>}
            {label(m.text)}
            {keys(m.text) && <kbd class="menu-keys" aria-hidden="true">{keys(m.text)}</kbd>}
          </div>
        ),
      )}
    </>
  );
}
