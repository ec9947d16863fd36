// The object browser of one tab: the object-storage connection, its buckets, and the objects of
// the open folder with their actions.
import { useEffect, useState } from "preact/hooks";
import { connections } from "../../stores/connections";
import { t } from "../../stores/i18n";
import { notify, reportError } from "../../stores/notices";
import type { Tab } from "../../stores/tabs";
import { breadcrumbs, type Entry } from "./model";
import { modelOf, PAGE_SIZE, testStore, type BrowserModel } from "./state";
import { ObjectList } from "./ObjectList";
import { openBucketSettings } from "./dialogs/BucketSettingsDialog";
import { openCopyMove } from "./dialogs/CopyMoveDialog";
import { openDelete } from "./dialogs/DeleteDialog";
import { openDeleteBucket } from "./dialogs/DeleteBucketDialog";
import { openDetails } from "./dialogs/DetailsDialog";
import { openDownload } from "./dialogs/DownloadDialog";
import { openLink } from "./dialogs/LinkDialog";
import { openNewBucket } from "./dialogs/NewBucketDialog";
import { openNewFolder } from "./dialogs/NewFolderDialog";
import { openRename } from "./dialogs/RenameDialog";
import { openUpload } from "./dialogs/UploadDialog";

export function StorageScreen({ tab }: { tab: Tab }) {
  const m = modelOf(tab.id);
  const params = tab.params.value as { connectionId?: string; bucket?: string; prefix?: string; details?: string };
  useEffect(() => {
    if (params.connectionId) {
      m.open(params.connectionId, params.bucket ?? null, params.prefix ?? "").then(() => {
        if (params.details && m.bucket.value) openDetails(m, params.details);
      });
    }
  }, [params]);

  const stores = connections.value.filter((c) => c.dbType === "object-storage");
  const id = m.connectionId.value;
  return (
    <section class="storage" aria-label={t("storage.title")}>
      <aside class="storage-side" aria-label={t("storage.buckets")}>
        <label class="field">
          <span>{t("storage.connection")}</span>
          <select
            value={id ?? ""}
            onChange={(e) => {
              const v = (e.target as HTMLSelectElement).value;
              if (v) void m.open(v);
            }}
          >
            <option value="">{t("storage.chooseConnection")}</option>
            {stores.map((c) => (
              <option value={c.id} key={c.id}>
                {c.name}
              </option>
            ))}
          </select>
        </label>
        {stores.length === 0 && <p class="empty-state">{t("storage.noStores")}</p>}
        {id && <BucketList m={m} />}
      </aside>
      <div class="storage-main">{id && m.bucket.value ? <Browser m={m} /> : <p class="empty-state">{t(id ? "storage.chooseBucket" : "storage.chooseFirst")}</p>}</div>
    </section>
  );
}

function BucketList({ m }: { m: BrowserModel }) {
  const list = m.buckets.value;
  return (
    <div class="bucket-list">
      <div class="row">
        <h3>{t("storage.buckets")}</h3>
        <span class="spacer" />
        <button
          type="button"
          class="icon"
          aria-label={t("storage.testStore")}
          title={t("storage.testStore")}
          onClick={() =>
            testStore(m.connectionId.value!).then(
              () => notify("info", t("storage.storeAnswers")),
              (e) => reportError(e),
            )
          }
        >
          ✓
        </button>
        <button type="button" class="icon" aria-label={t("storage.refreshBuckets")} title={t("storage.refreshBuckets")} onClick={() => void m.loadBuckets()}>
          ↻
        </button>
        <button type="button" onClick={() => openNewBucket(m)}>
          {t("storage.newBucket")}
        </button>
      </div>
      {m.bucketsError.value && <p class="error-text" role="alert">{m.bucketsError.value}</p>}
      {list === null ? (
        <p class="empty-state">{t("storage.loading")}</p>
      ) : list.length === 0 ? (
        <p class="empty-state">{t("storage.noBuckets")}</p>
      ) : (
        <ul class="buckets" aria-label={t("storage.buckets")}>
          {list.map((b) => (
            <li key={b.name}>
              <button type="button" class={m.bucket.value === b.name ? "active" : ""} aria-pressed={m.bucket.value === b.name ? "true" : "false"} onClick={() => void m.openBucket(b.name)}>
                <span aria-hidden="true">◧ </span>
                {b.name}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

/** What can be done with the chosen objects, and a fresh listing. */
function Actions({ m, sel }: { m: BrowserModel; sel: Entry[] }) {
  const one = sel.length === 1 ? sel[0] : null;
  const file = one && one.kind === "file" ? one : null;
  const search = m.search.value;
  return (
    <div class="toolbar" role="toolbar" aria-label={t("storage.actions")}>
      <button type="button" class="primary" onClick={() => openUpload(m)}>
        {t("storage.upload")}
      </button>
      <button type="button" disabled={sel.length === 0} onClick={() => openDownload(m, sel)}>
        {t("storage.download")}
      </button>
      <button type="button" onClick={() => openNewFolder(m)}>
        {t("storage.newFolder")}
      </button>
      <button type="button" disabled={sel.length === 0} onClick={() => openCopyMove(m, sel, "copy")}>
        {t("storage.copy")}
      </button>
      <button type="button" disabled={sel.length === 0} onClick={() => openCopyMove(m, sel, "move")}>
        {t("storage.move")}
      </button>
      <button type="button" disabled={!one} onClick={() => one && openRename(m, one)}>
        {t("storage.rename")}
      </button>
      <button type="button" disabled={!file} onClick={() => file && openLink(m, file.key)}>
        {t("storage.link")}
      </button>
      <button type="button" disabled={!file} onClick={() => file && openDetails(m, file.key)}>
        {t("storage.details")}
      </button>
      <button type="button" class="danger" disabled={sel.length === 0} onClick={() => openDelete(m, sel)}>
        {t("storage.delete")}
      </button>
      <span class="spacer" />
      <button type="button" class="icon" aria-label={t("storage.refresh")} title={t("storage.refresh")} onClick={() => void (search ? m.find(search.term) : m.load())}>
        ↻
      </button>
    </div>
  );
}

/** The path from the bucket to the folder shown, each part a way back to it, with the bucket's own buttons. */
function BrowserHead({ m }: { m: BrowserModel }) {
  const bucket = m.bucket.value!;
  const search = m.search.value;
  return (
    <div class="row browser-head">
      <nav class="crumbs" aria-label={t("storage.path")}>
        <ol>
          {breadcrumbs(bucket, m.prefix.value).map((c, i, all) => (
            <li key={c.prefix}>
              {i === all.length - 1 && !search ? (
                <span aria-current="page">{c.label}</span>
              ) : (
                <button type="button" class="link" onClick={() => void m.go(c.prefix)}>
                  {c.label}
                </button>
              )}
            </li>
          ))}
        </ol>
      </nav>
      <span class="spacer" />
      <button type="button" onClick={() => openBucketSettings(m)}>
        {t("storage.bucketSettings")}
      </button>
      <button type="button" class="danger" onClick={() => openDeleteBucket(m)}>
        {t("storage.deleteBucket")}
      </button>
    </div>
  );
}

/** The search of the bucket's keys, and its clearing. */
function SearchForm({ m }: { m: BrowserModel }) {
  const [term, setTerm] = useState("");
  const search = m.search.value;
  return (
    <form
      class="row search"
      role="search"
      aria-label={t("storage.search")}
      onSubmit={(e) => {
        e.preventDefault();
        void m.find(term);
      }}
    >
      <input type="search" aria-label={t("storage.searchTerm")} placeholder={t("storage.searchHint")} value={term} onInput={(e) => setTerm((e.target as HTMLInputElement).value)} />
      <button type="submit">{t("storage.searchButton")}</button>
      {search && (
        <button
          type="button"
          onClick={() => {
            setTerm("");
            m.search.value = null;
          }}
        >
          {t("storage.clearSearch")}
        </button>
      )}
    </form>
  );
}

/** The pages of the folder shown, and how many rows are selected. */
function Pager({ m, shown, selected }: { m: BrowserModel; shown: number; selected: number }) {
  const search = m.search.value;
  const paging = m.paging.value;
  return (
    <div class="row pager" role="group" aria-label={t("storage.pages")}>
      {!search && (
        <>
          <button type="button" disabled={paging.index === 0 || m.loading.value} onClick={() => void m.previous()}>
            {t("storage.previousPage")}
          </button>
          <span role="status">
            {t("storage.pageOf", { page: paging.index + 1, n: shown, size: PAGE_SIZE })}
            {paging.next ? " · " + t("storage.more") : ""}
          </span>
          <button type="button" disabled={!paging.next || m.loading.value} onClick={() => void m.next()}>
            {t("storage.nextPage")}
          </button>
        </>
      )}
      <span class="spacer" />
      <span>{selected > 0 ? t("storage.selectedCount", { n: selected }) : ""}</span>
      {m.loading.value && <span class="hint">{t("storage.loading")}</span>}
    </div>
  );
}

function Browser({ m }: { m: BrowserModel }) {
  const sel = m.selection();
  const search = m.search.value;
  const shown = m.shown();

  const open = (e: Entry) => {
    if (e.kind === "folder") void m.go(e.key);
    else openDetails(m, e.key);
  };

  return (
    <div class="browser">
      <BrowserHead m={m} />
      <SearchForm m={m} />
      <Actions m={m} sel={sel} />
      {m.error.value && <p class="error-text" role="alert">{m.error.value}</p>}
      {search && <p class="hint" role="status">{t("storage.found", { n: search.entries.length, term: search.term })}</p>}
      <ObjectList entries={shown} selected={m.selected.value} onSelect={(s) => (m.selected.value = s)} onOpen={open} busy={m.loading.value} />
      <Pager m={m} shown={shown.length} selected={sel.length} />
    </div>
  );
}
