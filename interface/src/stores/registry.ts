// What the areas add to the layout: screens opened as tabs, actions of the menu and the
// shortcuts, handlers of the core's tree-menu actions, and items of a connection's menu. Each
// area registers its own in its index module (imported once by app/areas.ts).
import { signal } from "@preact/signals";
import type { ComponentChildren } from "preact";
import type { ConnectionConfig, ContextMenuItem, TreeNode } from "../core/types";
import type { Tab } from "./tabs";

export interface Screen {
  /** Also the tab kind's screen id: "storage", "dashboard", … */
  id: string;
  /** Catalogue key of the tab's and the sidebar button's name. */
  titleKey: string;
  /** A short glyph for the area bar. */
  icon?: string;
  /** Shown in the area bar beside the sidebar. */
  bar?: boolean;
  /**
   * The title of one of the screen's tabs in the page's language (a tab kept over a reload or a
   * change of language keeps the title it was opened with otherwise). A tab of the screen without
   * a key is named by `titleKey`.
   */
  title?: (tab: Tab) => string | null;
  render: (tab: Tab) => ComponentChildren;
}

const screens = new Map<string, Screen>();
export const screenList = signal<Screen[]>([]);

export function registerScreen(s: Screen): void {
  screens.set(s.id, s);
  screenList.value = [...screens.values()];
}

export function screenOf(id: string): Screen | undefined {
  return screens.get(id);
}

type Action = () => void | Promise<void>;
const actions = new Map<string, Action>();

/** Menu and shortcut actions by id (the ids the core's menu sends as "menu-action"). */
export function registerActions(table: Record<string, Action>): void {
  for (const [id, f] of Object.entries(table)) actions.set(id, f);
}

export function registeredAction(id: string): Action | undefined {
  return actions.get(id);
}

export interface TreeActionContext {
  connection: ConnectionConfig;
  node: TreeNode | null;
  item: ContextMenuItem;
  action: Record<string, unknown>;
  database: string | null;
  measurement: string | null;
}
type TreeAction = (ctx: TreeActionContext) => void | Promise<void>;
const treeActions = new Map<string, TreeAction>();

/** Handlers of the core's context-menu actions by their `action.type`. */
export function registerTreeAction(type: string, f: TreeAction): void {
  treeActions.set(type, f);
}

export function treeAction(type: string): TreeAction | undefined {
  return treeActions.get(type);
}

export interface ConnectionMenuItem {
  id: string;
  labelKey: string;
  /** Whether the item is offered for this connection (its kind, its state). */
  when: (c: ConnectionConfig, connected: boolean) => boolean;
  run: (c: ConnectionConfig) => void | Promise<void>;
  danger?: boolean;
}
const connectionItems: ConnectionMenuItem[] = [];

/** Items the areas add to a connection's context menu in the sidebar. */
export function registerConnectionMenu(item: ConnectionMenuItem): void {
  connectionItems.push(item);
}

export function connectionMenuItems(c: ConnectionConfig, connected: boolean): ConnectionMenuItem[] {
  return connectionItems.filter((i) => i.when(c, connected));
}

export interface TabButton {
  id: string;
  /** Catalogue key of the button's name; {title} is the tab's title. */
  labelKey: string;
  icon: string;
  when: (tab: Tab) => boolean;
  run: (tab: Tab) => void | Promise<void>;
}
const tabButtonList: TabButton[] = [];

/** Buttons the areas add beside a tab's close button. */
export function registerTabButton(b: TabButton): void {
  tabButtonList.push(b);
}

export function tabButtons(tab: Tab): TabButton[] {
  return tabButtonList.filter((b) => b.when(tab));
}

export interface NodeMenuItem {
  id: string;
  labelKey: string;
  when: (c: ConnectionConfig, node: TreeNode) => boolean;
  run: (c: ConnectionConfig, node: TreeNode) => void | Promise<void>;
}
const nodeItems: NodeMenuItem[] = [];

/** Items the areas add to a tree node's context menu in the sidebar. */
export function registerNodeMenu(item: NodeMenuItem): void {
  nodeItems.push(item);
}

export function nodeMenuItems(c: ConnectionConfig, node: TreeNode): NodeMenuItem[] {
  return nodeItems.filter((i) => i.when(c, node));
}

type NodeOpener = (c: ConnectionConfig, node: TreeNode) => boolean;
const openers: NodeOpener[] = [];

/** What opening a node (double click, Enter) does when an area claims it: true when it did. */
export function registerNodeOpen(f: NodeOpener): void {
  openers.push(f);
}

export function openNode(c: ConnectionConfig, node: TreeNode): boolean {
  return openers.some((f) => f(c, node));
}
