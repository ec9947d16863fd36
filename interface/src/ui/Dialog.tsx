// A modal dialog: role dialog, named by its title, Escape closes, focus kept inside.
import type { ComponentChildren } from "preact";
import { useLayoutEffect, useRef } from "preact/hooks";

let counter = 0;

export function Dialog(props: {
  title: string;
  onClose: () => void;
  /** What Escape does, when it is not closing (a dialog of work under way: stopping it). */
  onEscape?: () => void;
  children: ComponentChildren;
  footer?: ComponentChildren;
  wide?: boolean;
  closeLabel: string;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const idRef = useRef("dlg-" + ++counter);
  const closeRef = useRef(props.onClose);
  closeRef.current = props.onEscape ?? props.onClose;
  // Before the first paint: a key pressed as soon as the dialog shows reaches it.
  useLayoutEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const el = ref.current;
    const first = el?.querySelector<HTMLElement>("[autofocus], input, select, textarea, button:not(.dialog-x)");
    (first ?? el)?.focus();
    // Escape closes the dialog also when focus has left it (a button that turned disabled).
    const onDocKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && el && !el.contains(document.activeElement)) {
        e.preventDefault();
        closeRef.current();
      }
    };
    document.addEventListener("keydown", onDocKey);
    return () => {
      document.removeEventListener("keydown", onDocKey);
      before?.focus?.();
    };
  }, []);
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.stopPropagation();
      (props.onEscape ?? props.onClose)();
    } else if (e.key === "Tab" && ref.current) {
      const items = [...ref.current.querySelectorAll<HTMLElement>("button, input, select, textarea, [tabindex='0'], a[href]")].filter(
        (x) => !x.hasAttribute("disabled") && x.offsetParent !== null,
      );
      if (items.length === 0) return;
      const first = items[0], last = items[items.length - 1];
      if (e.shiftKey && document.activeElement === first) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && document.activeElement === last) {
        e.preventDefault();
        first.focus();
      }
    }
  };
  return (
    <div class="backdrop" onMouseDown={(e) => e.target === e.currentTarget && props.onClose()}>
      <div
        ref={ref}
        class={"dialog" + (props.wide ? " wide" : "")}
        role="dialog"
        aria-modal="true"
        aria-labelledby={idRef.current}
        tabIndex={-1}
        onKeyDown={onKey}
      >
        <header class="dialog-head">
          <h2 id={idRef.current}>{props.title}</h2>
          <button type="button" class="dialog-x icon" aria-label={props.closeLabel} title={props.closeLabel} onClick={props.onClose}>
            ×
          </button>
        </header>
        <div class="dialog-body">{props.children}</div>
        {props.footer && <footer class="dialog-foot">{props.footer}</footer>}
      </div>
    </div>
  );
}
