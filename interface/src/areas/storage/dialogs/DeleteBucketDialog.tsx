// Deleting a bucket: its name must be typed first.
import { useEffect, useState } from "preact/hooks";
import { language, t } from "../../../stores/i18n";
import { errorMessage, notify } from "../../../stores/notices";
import { useAction } from "../../../stores/useAction";
import { refresh } from "../../../stores/tree";
import { Dialog } from "../../../ui/Dialog";
import { TextField } from "../../../ui/Field";
import { formatSize } from "../model";
import { bucketStats, deleteBucket, type BrowserModel, type BucketStats } from "../state";
import { show, Problem, Footer } from "./common";

export function openDeleteBucket(m: BrowserModel): void {
  const bucket = m.bucket.value;
  if (bucket) show((close) => <DeleteBucket m={m} bucket={bucket} close={close} />);
}

function DeleteBucket({ m, bucket, close }: { m: BrowserModel; bucket: string; close: () => void }) {
  const [stats, setStats] = useState<BucketStats | null>(null);
  const [typed, setTyped] = useState("");
  const { busy, error: problem, setError: setProblem, run } = useAction();
  useEffect(() => {
    bucketStats(m.connectionId.value!, bucket).then(setStats, (e) => setProblem(errorMessage(e)));
  }, []);
  const go = async () => {
    await run(async () => {
      await deleteBucket(m.connectionId.value!, bucket);
      close();
      notify("info", t("storage.bucketDeleted", { name: bucket }));
      m.bucket.value = null;
      void refresh(m.connectionId.value!).catch(() => undefined);
      await m.loadBuckets();
    });
  };
  return (
    <Dialog
      title={t("storage.deleteBucketTitle", { name: bucket })}
      onClose={close}
      closeLabel={t("common.close")}
      footer={
        <Footer close={close}>
          <button type="button" class="danger" disabled={busy || typed !== bucket} onClick={() => void go()}>
            {t("storage.deleteBucket")}
          </button>
        </Footer>
      }
    >
      <p class="message">
        {stats
          ? t("storage.deleteBucketText", { name: bucket, n: stats.total_count, size: formatSize(stats.total_size, language.value) })
          : t("storage.deleteBucketTextPlain", { name: bucket })}
      </p>
      <TextField label={t("storage.typeName", { name: bucket })} value={typed} onInput={setTyped} />
      <Problem text={problem} />
    </Dialog>
  );
}
