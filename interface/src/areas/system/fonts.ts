// Custom fonts in the page: faces made from the files' bytes, and the editor's font family
// from the settings put in force.
import { effect, signal } from "@preact/signals";
import { settings } from "../../stores/settings";

export const FONT_EXTENSIONS = ["ttf", "otf", "woff", "woff2"];

/** Families whose face the page holds, for the preview and the editor. */
export const loadedFaces = signal<Set<string>>(new Set());

/** The family as a CSS string: quotes and backslashes taken out. */
export function cssFamily(family: string): string {
  return '"' + family.replace(/["\\\n]/g, "") + '"';
}

/** The editor's font-family value for a custom font, the monospace fallback after it. */
export { DEFAULT_FAMILY };

export function editorFamilyFor(family: string): string {
  return cssFamily(family) + ", monospace";
}

/** Whether a settings font-family value names this custom font first. */
export function usesFamily(value: string | undefined, family: string): boolean {
  if (!value) return false;
  const first = value.split(",")[0].trim().replace(/^["']|["']$/g, "");
  return first === family.replace(/["\\\n]/g, "");
}

export async function addFace(family: string, bytes: ArrayBuffer): Promise<void> {
  if (typeof FontFace === "undefined") return;
  const face = new FontFace(family.replace(/["\\\n]/g, ""), bytes);
  await face.load();
  document.fonts.add(face);
  loadedFaces.value = new Set([...loadedFaces.value, family]);
}

/** Bytes as Base64, in pieces small enough for the argument list of fromCharCode. */
export function toBase64(bytes: ArrayBuffer): string {
  const view = new Uint8Array(bytes);
  let s = "";
  for (let i = 0; i < view.length; i += 0x8000) s += String.fromCharCode(...view.subarray(i, i + 0x8000));
  return btoa(s);
}

export function extensionOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
}

/** The core's default family, which the page's own monospace list stands for. */
const DEFAULT_FAMILY = "Monaco, 'Courier New', monospace";

/** Keeps the editor's font family of the settings on the page (CSS variable --editor-font). */
export function applyEditorFont(): void {
  effect(() => {
    const family = settings.value?.editor.font_family?.trim();
    const root = document.documentElement.style;
    if (family && family !== DEFAULT_FAMILY) root.setProperty("--editor-font", family + ", var(--mono)");
    else root.removeProperty("--editor-font");
  });
}
