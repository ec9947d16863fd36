// What the layout shows: the open dialog, the sidebar, the status bar.
import { signal } from "@preact/signals";
import type { ComponentChildren } from "preact";
import type { ConnectionConfig } from "../core/types";

export type DialogState =
  | { kind: "connection"; editing: ConnectionConfig | null; copy?: boolean }
  | { kind: "confirm-delete"; connection: ConnectionConfig }
  | { kind: "history" }
  | { kind: "saved" }
  | { kind: "save-query" }
  | { kind: "export" }
  | { kind: "shortcuts" }
  | { kind: "about" }
  | { kind: "confirm-run"; statement: string; run: () => void }
  /** An area's own dialog; `render` gets the function that closes it. */
  | { kind: "custom"; render: (close: () => void) => ComponentChildren }
  | null;

export const dialog = signal<DialogState>(null);
export const sidebarVisible = signal(true);
export const statusbarVisible = signal(true);
export const zoom = signal(1);
export const eventsOpen = signal(false);
/** Counts the native menu's rebuilds, so that the page's menu bar reads it again. */
export const menuVersion = signal(0);
