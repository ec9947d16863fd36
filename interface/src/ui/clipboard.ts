// Copying text: the Clipboard API where the page may use it, else a hidden text area. Rejects
// when neither reached the system clipboard.
export async function copyText(text: string): Promise<void> {
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      return;
    }
  } catch {
    // fall through to the old way
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  document.body.appendChild(area);
  area.select();
  let copied = false;
  try {
    copied = document.execCommand("copy");
  } finally {
    area.remove();
    // the hidden area took the focus to copy; it goes back where the person was
    before?.focus({ preventScroll: true });
  }
  if (!copied) throw new Error("the clipboard refused the text");
}
