// Global search: one text matched against the connections, the tree's names already loaded, the
// query history and the saved queries. Pure: the dialog hands in what the stores hold.
import type { ConnectionConfig, HistoryEntry, SavedQuery, TreeNode } from "../core/types";
import { nodeLabel, type Children } from "../stores/tree";

export type Hit =
  | { kind: "connection"; key: string; label: string; detail: string; connection: ConnectionConfig }
  | { kind: "node"; key: string; label: string; detail: string; connection: ConnectionConfig; node: TreeNode; path: string[] }
  | { kind: "history"; key: string; label: string; detail: string; entry: HistoryEntry }
  | { kind: "saved"; key: string; label: string; detail: string; query: SavedQuery };

export interface Sources {
  connections: ConnectionConfig[];
  children: Record<string, Children>;
  history: HistoryEntry[];
  saved: SavedQuery[];
}

/** Case-insensitive; every word of the text must occur (in any order). */
export function matcher(text: string): ((s: string | null | undefined) => boolean) | null {
  const words = text.toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return null;
  return (s) => {
    if (!s) return false;
    const low = s.toLowerCase();
    return words.every((w) => low.includes(w));
  };
}

const SEP = "\u0000";

/** The hits of each kind, at most `limit` of each, in the order the sources hold them. */
export function search(text: string, src: Sources, limit = 50): Hit[] {
  const match = matcher(text);
  if (!match) return [];
  const out: Hit[] = [];
  const byId = new Map(src.connections.map((c) => [c.id, c]));

  let n = 0;
  for (const c of src.connections) {
    if (n >= limit) break;
    if (match(`${c.name} ${c.host} ${c.database ?? ""} ${c.dbType}`)) {
      out.push({ kind: "connection", key: "c:" + c.id, label: c.name, detail: [c.host, c.database].filter(Boolean).join(" · "), connection: c });
      n++;
    }
  }

  // Where each loaded node sits: its parent's key, to name its path and open it in the tree.
  const parent = new Map<string, string>();
  const nodeOf = new Map<string, TreeNode>();
  for (const [key, c] of Object.entries(src.children)) {
    if (c.state !== "ok") continue;
    const conn = key.slice(0, key.indexOf(SEP));
    for (const node of c.nodes) {
      const k = conn + SEP + node.id;
      parent.set(k, key);
      nodeOf.set(k, node);
    }
  }
  n = 0;
  for (const [key, node] of nodeOf) {
    if (n >= limit) break;
    const label = nodeLabel(node);
    if (!match(node.name) && !match(label)) continue;
    const conn = byId.get(key.slice(0, key.indexOf(SEP)));
    if (!conn) continue;
    const path: string[] = [];
    const names: string[] = [];
    for (let p = parent.get(key); p !== undefined; p = parent.get(p)) {
      path.unshift(p);
      const above = nodeOf.get(p);
      if (above) names.unshift(nodeLabel(above));
    }
    out.push({ kind: "node", key, label, detail: [conn.name, ...names].join(" › "), connection: conn, node, path });
    n++;
  }

  n = 0;
  const seen = new Set<string>();
  for (const h of src.history) {
    if (n >= limit) break;
    if (seen.has(h.query) || !match(h.query)) continue;
    seen.add(h.query);
    out.push({ kind: "history", key: "h:" + h.id, label: h.query, detail: [byId.get(h.connection_id)?.name, h.database].filter(Boolean).join(" · "), entry: h });
    n++;
  }

  n = 0;
  for (const q of src.saved) {
    if (n >= limit) break;
    if (!(match(q.name) || match(q.query) || match(q.description) || q.tags.some((tag) => match(tag)))) continue;
    out.push({ kind: "saved", key: "s:" + q.id, label: q.name, detail: q.query, query: q });
    n++;
  }
  return out;
}
