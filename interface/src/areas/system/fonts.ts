// Custom fonts in the page: faces made from the files' bytes, and the editor's font family
// from the settings put in force.
import { effect, signal } from "@preact/signals";
import { settings } from "../../stores/settings";
import { systemApi, type CustomFontInfo } from "./api";

export const FONT_EXTENSIONS = ["ttf", "otf", "woff", "woff2"];

/** Families whose face the page holds, for the preview and the editor. */
export const loadedFaces = signal<Set<string>>(new Set());
/** Families whose file the page could not read or the browser could not use. */
export const failedFaces = signal<Set<string>>(new Set());

/** Where both front ends serve the imported font files, by file name. */
const FONT_URL = "/custom-fonts/";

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

const loading = new Map<string, Promise<void>>();

/** Makes the face of an imported font from its file, once. */
export function loadFace(font: CustomFontInfo): Promise<void> {
  if (loadedFaces.value.has(font.family)) return Promise.resolve();
  let p = loading.get(font.family);
  if (!p) {
    const file = font.path.split("/").pop() ?? "";
    p = fetch(FONT_URL + encodeURIComponent(file), { credentials: "same-origin" })
      .then((r) => {
        if (!r.ok) throw new Error(String(r.status));
        return r.arrayBuffer();
      })
      .then((bytes) => addFace(font.family, bytes))
      .catch(() => void (failedFaces.value = new Set([...failedFaces.value, font.family])))
      .finally(() => loading.delete(font.family));
    loading.set(font.family, p);
  }
  return p;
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
    // A custom font of an earlier run: its face is made from the file the core keeps.
    if (family && family !== DEFAULT_FAMILY)
      systemApi
        .fonts()
        .then((list) => list.filter((f) => usesFamily(family, f.family)).forEach((f) => void loadFace(f)))
        .catch(() => undefined);
  });
}
