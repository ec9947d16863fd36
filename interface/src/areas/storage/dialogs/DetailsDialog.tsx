// An object's details: the core's metadata, its tags (the whole set replaced on save) and its
// access list.
import { useEffect, useState } from "preact/hooks";
import { language, t } from "../../../stores/i18n";
import { errorMessage, notify } from "../../../stores/notices";
import { useAction } from "../../../stores/useAction";
import { Dialog } from "../../../ui/Dialog";
import { baseName, formatSize, MAX_IN_MEMORY, tagProblem } from "../model";
import { headless, objectAcl, objectMetadata, objectTags, saveObjectAcl, saveObjectTags, type BrowserModel } from "../state";
import { show, Problem, Footer, Access } from "./common";
import { saveObjectInBrowser } from "./DownloadDialog";
import { openLink } from "./LinkDialog";

const META_KEYS = ["ContentType", "ContentLength", "LastModified", "ETag", "StorageClass"];

export function openDetails(m: BrowserModel, key: string): void {
  show((close) => <Details m={m} objectKey={key} close={close} />);
}

interface ObjectRef {
  m: BrowserModel;
  id: string;
  bucket: string;
  objectKey: string;
}

/** The object's key and the core's metadata, with its link and its save in the browser. */
function Properties({ m, id, bucket, objectKey }: ObjectRef) {
  const lang = language.value;
  const [meta, setMeta] = useState<Record<string, string> | null>(null);
  const [metaError, setMetaError] = useState<string | null>(null);
  useEffect(() => {
    objectMetadata(id, bucket, objectKey).then(setMeta, (e) => setMetaError(errorMessage(e)));
  }, []);

  const shown = (k: string, v: string) =>
    k === "ContentLength" ? formatSize(Number(v), lang) + " (" + Number(v).toLocaleString(lang) + ")" : k === "LastModified" ? new Date(v).toLocaleString(lang) : v;
  const size = meta?.ContentLength ? Number(meta.ContentLength) : null;
  return (
    <section aria-label={t("storage.properties")}>
      <h3>{t("storage.properties")}</h3>
      <table class="props">
        <tbody>
          <tr>
            <th scope="row">{t("storage.key")}</th>
            <td class="q">{objectKey}</td>
          </tr>
          {meta &&
            META_KEYS.filter((k) => k in meta).map((k) => (
              <tr key={k}>
                <th scope="row">{t("storage.meta." + k)}</th>
                <td>{shown(k, meta[k])}</td>
              </tr>
            ))}
        </tbody>
      </table>
      <Problem text={metaError} />
      <div class="row">
        <button type="button" onClick={() => openLink(m, objectKey)}>
          {t("storage.link")}
        </button>
        <button
          type="button"
          disabled={size === null || (!headless() && size > MAX_IN_MEMORY)}
          title={size !== null && !headless() && size > MAX_IN_MEMORY ? t("storage.tooLargeForBrowser") : undefined}
          onClick={() => saveObjectInBrowser(id, bucket, objectKey, meta?.ContentType ?? null).catch((e) => setMetaError(errorMessage(e)))}
        >
          {t("storage.saveInBrowser")}
        </button>
      </div>
    </section>
  );
}

/** One tag's key and value, and its removal. */
function TagRow(p: { n: number; row: { key: string; value: string }; onChange: (row: { key: string; value: string }) => void; onRemove: () => void }) {
  const { n, row } = p;
  return (
    <div class="row tag-row">
      <input aria-label={t("storage.tagKey", { n })} value={row.key} onInput={(e) => p.onChange({ ...row, key: (e.target as HTMLInputElement).value })} />
      <input aria-label={t("storage.tagValue", { n })} value={row.value} onInput={(e) => p.onChange({ ...row, value: (e.target as HTMLInputElement).value })} />
      <button type="button" class="icon" aria-label={t("storage.removeTag", { n })} onClick={p.onRemove}>
        ×
      </button>
    </div>
  );
}

/** The object's tags, edited as rows and saved as a whole set. */
function Tags({ id, bucket, objectKey }: ObjectRef) {
  const [tags, setTags] = useState<{ key: string; value: string }[] | null>(null);
  const { error: tagError, setError: setTagError, run } = useAction();
  useEffect(() => {
    objectTags(id, bucket, objectKey).then(
      (r) => setTags(Object.entries(r).map(([key, value]) => ({ key, value }))),
      (e) => (setTags([]), setTagError(errorMessage(e))),
    );
  }, []);

  const saveTags = async () => {
    if (!tags) return;
    const bad = tagProblem(tags);
    if (bad) return setTagError(t("storage.tag." + bad));
    await run(
      () => saveObjectTags(id, bucket, objectKey, Object.fromEntries(tags.map((r) => [r.key, r.value]))),
      () => notify("info", t("storage.tagsSaved")),
    );
  };

  return (
    <section aria-label={t("storage.tags")}>
      <h3>{t("storage.tags")}</h3>
      {tags === null ? (
        <p class="hint">{t("storage.loading")}</p>
      ) : (
        <>
          {tags.length === 0 && <p class="hint">{t("storage.noTags")}</p>}
          {tags.map((row, i) => (
            <TagRow key={i} n={i + 1} row={row} onChange={(next) => setTags(tags.map((r, k) => (k === i ? next : r)))} onRemove={() => setTags(tags.filter((_, k) => k !== i))} />
          ))}
          <div class="row">
            <button type="button" onClick={() => setTags([...tags, { key: "", value: "" }])}>
              {t("storage.addTag")}
            </button>
            <button type="button" class="primary" onClick={() => void saveTags()}>
              {t("storage.saveTags")}
            </button>
          </div>
          <p class="hint">{t("storage.tagsHint")}</p>
        </>
      )}
      <Problem text={tagError} />
    </section>
  );
}

function Details({ m, objectKey, close }: { m: BrowserModel; objectKey: string; close: () => void }) {
  const id = m.connectionId.value!;
  const bucket = m.bucket.value!;
  const ref: ObjectRef = { m, id, bucket, objectKey };
  return (
    <Dialog title={t("storage.detailsTitle", { name: baseName(objectKey) })} onClose={close} closeLabel={t("common.close")} wide footer={<Footer close={close} closeKey="common.close" />}>
      <Properties {...ref} />
      <Tags {...ref} />
      <Access label={t("storage.objectAcl")} read={() => objectAcl(id, bucket, objectKey)} write={(acl) => saveObjectAcl(id, bucket, objectKey, acl)} />
    </Dialog>
  );
}
