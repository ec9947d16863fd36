// The Global Search dialog: one field, the hits grouped by kind; Enter or a click opens a hit
// (a connection or a tree name in the sidebar, a query of the history or a saved one in a tab).
import { useEffect, useMemo, useState } from "preact/hooks";
import { openHit, searchHistory, searchedSaved } from "./state";
import type { HistoryEntry, SavedQuery } from "../core/types";
import { connections } from "../stores/connections";
import { t } from "../stores/i18n";
import { children } from "../stores/tree";
import { Dialog } from "../ui/Dialog";
import { search, type Hit } from "./globalSearch";

const GROUPS: Hit["kind"][] = ["connection", "node", "history", "saved"];
/** The history hits asked for: as many as the search shows of a kind. */
const HISTORY_HITS = 50;

export function GlobalSearchDialog(p: { onClose: () => void }) {
  const [text, setText] = useState("");
  const [history, setHistory] = useState<HistoryEntry[]>([]);
  const [saved, setSaved] = useState<SavedQuery[]>([]);
  const [at, setAt] = useState(0);
  useEffect(() => {
    void searchedSaved().then(setSaved);
  }, []);
  // The core searches the whole history (newest first) for the words typed, after a pause.
  useEffect(() => {
    if (!text.trim()) return setHistory([]);
    return searchHistory(text, HISTORY_HITS, setHistory);
  }, [text]);
  const hits = useMemo(
    () => search(text, { connections: connections.value, children: children.value, history, saved }),
    [text, history, saved, connections.value, children.value],
  );
  const choose = (hit: Hit | undefined) => {
    if (!hit) return;
    p.onClose();
    openHit(hit);
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      if (hits.length) setAt((i) => (i + (e.key === "ArrowDown" ? 1 : -1) + hits.length) % hits.length);
    } else if (e.key === "Enter") {
      e.preventDefault();
      choose(hits[Math.min(at, hits.length - 1)]);
    }
  };
  return (
    <Dialog title={t("app.search.title")} onClose={p.onClose} wide closeLabel={t("common.close")}>
      <input
        type="search"
        class="global-search-input"
        aria-label={t("app.search.field")}
        placeholder={t("app.search.placeholder")}
        value={text}
        onInput={(e) => (setText((e.target as HTMLInputElement).value), setAt(0))}
        onKeyDown={onKey}
        autofocus
      />
      {text.trim() && hits.length === 0 && <p class="empty-state">{t("app.search.none")}</p>}
      {hits.length > 0 && (
        <div role="listbox" class="global-search-hits" aria-label={t("app.search.results")}>
          {GROUPS.map((g) => {
            const list = hits.filter((h) => h.kind === g);
            if (list.length === 0) return null;
            return (
              <div role="group" aria-label={t("app.search.group." + g)} key={g}>
                <div class="menu-group-title" aria-hidden="true">{t("app.search.group." + g)}</div>
                {list.map((h) => {
                  const i = hits.indexOf(h);
                  return (
                    <div
                      role="option"
                      key={h.key}
                      aria-selected={i === at ? "true" : "false"}
                      class={"global-search-hit" + (i === at ? " current" : "")}
                      onMouseDown={(e) => e.preventDefault()}
                      onClick={() => choose(h)}
                    >
                      <span class="label">{h.label}</span>
                      {h.detail && <span class="detail">{h.detail}</span>}
                    </div>
                  );
                })}
              </div>
            );
          })}
        </div>
      )}
    </Dialog>
  );
}
