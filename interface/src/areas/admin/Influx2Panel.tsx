// InfluxDB 2.x: the organisations the token sees, the buckets of the chosen one, and creating,
// retiming and deleting buckets.
import { useEffect, useState } from "preact/hooks";
import type { ConnectionConfig } from "../../core/types";
import { t } from "../../stores/i18n";
import { refresh } from "../../stores/tree";
import { SelectField, TextField } from "../../ui/Field";
import { createBucket, deleteBucket, loadBucket, loadBuckets, loadOrganization, loadOrganizations, setBucketRetention, type BucketInfo, type OrganizationInfo } from "./state";
import { Failure, FormDialog, KeyValues, confirmRemoval, openForm, useLoad, type Loaded } from "./common";
import { retentionSeconds, retentionText } from "./model";

const UNITS = ["hours", "days"] as const;

function RetentionFields(p: { amount: string; unit: string; setAmount: (v: string) => void; setUnit: (v: string) => void }) {
  return (
    <div class="row">
      <TextField label={t("admin.retention")} type="number" value={p.amount} onInput={p.setAmount} hint={t("admin.retentionHint")} />
      <SelectField label={t("admin.unit")} value={p.unit} options={UNITS.map((u) => ({ value: u, label: t("admin.unit." + u) }))} onChange={p.setUnit} />
    </div>
  );
}

function BucketForm(p: { conn: ConnectionConfig; orgId: string; onClose: () => void; done: () => void }) {
  const [name, setName] = useState("");
  const [amount, setAmount] = useState("");
  const [unit, setUnit] = useState("days");
  const [description, setDescription] = useState("");
  return (
    <FormDialog
      title={t("admin.newBucket")}
      submitLabel={t("admin.create")}
      onClose={p.onClose}
      submit={async () => {
        if (!name.trim()) return t("admin.nameNeeded");
        const seconds = retentionSeconds(amount, unit);
        if (seconds === undefined) return t("admin.retentionBad");
        await createBucket(p.conn.id, { name: name.trim(), orgId: p.orgId, retentionPeriod: seconds, description: description.trim() || null });
        p.done();
      }}
    >
      <TextField label={t("admin.bucketName")} value={name} onInput={setName} required />
      <RetentionFields amount={amount} unit={unit} setAmount={setAmount} setUnit={setUnit} />
      <TextField label={t("admin.description")} value={description} onInput={setDescription} />
    </FormDialog>
  );
}

function RetentionForm(p: { conn: ConnectionConfig; bucket: BucketInfo; onClose: () => void; done: () => void }) {
  const [amount, setAmount] = useState(p.bucket.retentionPeriod ? String(p.bucket.retentionPeriod / 3600) : "");
  const [unit, setUnit] = useState("hours");
  return (
    <FormDialog
      title={t("admin.retentionOf", { name: p.bucket.name })}
      submitLabel={t("admin.save")}
      onClose={p.onClose}
      submit={async () => {
        const seconds = retentionSeconds(amount, unit);
        if (seconds === undefined) return t("admin.retentionBad");
        await setBucketRetention(p.conn.id, p.bucket.name, seconds);
        p.done();
      }}
    >
      <RetentionFields amount={amount} unit={unit} setAmount={setAmount} setUnit={setUnit} />
    </FormDialog>
  );
}

/** The server's organisations, the one chosen, and what the server says of it. */
function OrgList(p: { orgs: Loaded<string[]>; chosen: string | null; info: Loaded<OrganizationInfo>; onChoose: (name: string) => void }) {
  return (
    <section class="admin-list" aria-label={t("admin.organizations")}>
      <h3>{t("admin.organizations")}</h3>
      <Failure text={p.orgs.error} />
      <ul class="admin-items" aria-label={t("admin.organizationList")}>
        {(p.orgs.data ?? []).map((name) => (
          <li class={name === p.chosen ? "chosen" : ""}>
            <button type="button" class="link" aria-pressed={name === p.chosen ? "true" : "false"} onClick={() => p.onChoose(name)}>
              {name}
            </button>
          </li>
        ))}
      </ul>
      <Failure text={p.info.error} />
      {p.info.data && <KeyValues label={t("admin.organizationInfo")} value={p.info.data as unknown as Record<string, unknown>} />}
    </section>
  );
}

/** A bucket of the organisation: chosen for its details, or deleted unless it is one of the server's own. */
function BucketItem(p: { conn: ConnectionConfig; org: string; name: string; chosen: boolean; onChoose: () => void; onDeleted: () => void }) {
  const { name, org } = p;
  return (
    <li class={p.chosen ? "chosen" : ""}>
      <button type="button" class="link" aria-pressed={p.chosen ? "true" : "false"} onClick={p.onChoose}>
        {name}
      </button>
      {/* The server's own buckets hold what it needs to run: they are not offered for deletion. */}
      {name.startsWith("_") ? (
        <span class="muted small">{t("admin.systemBucket")}</span>
      ) : (
        <button
          type="button"
          class="danger small"
          aria-label={t("admin.deleteBucketNamed", { name })}
          onClick={() =>
            confirmRemoval({
              title: t("admin.deleteBucket"),
              message: t("admin.deleteBucketConfirm", { name, org }),
              confirm: t("admin.delete"),
              run: () => deleteBucket(p.conn.id, name),
              done: t("admin.bucketDeleted", { name }),
              after: p.onDeleted,
            })
          }
        >
          {t("admin.delete")}
        </button>
      )}
    </li>
  );
}

/** The chosen bucket's details and its retention. */
function BucketDetail(p: { conn: ConnectionConfig; bucket: string }) {
  const { bucket } = p;
  const info = useLoad(() => loadBucket(p.conn.id, bucket), [p.conn.id, bucket]);
  return (
    <>
      <h4>{t("admin.bucketNamed", { name: bucket })}</h4>
      <Failure text={info.error} />
      {info.data && (
        <>
          <KeyValues
            label={t("admin.bucketInfo")}
            value={{ ...(info.data as unknown as Record<string, unknown>), retentionPeriod: retentionText(info.data.retentionPeriod, t("admin.forever")) }}
          />
          <button type="button" onClick={() => openForm((close) => <RetentionForm conn={p.conn} bucket={info.data!} onClose={close} done={info.reload} />)}>
            {t("admin.changeRetention")}
          </button>
        </>
      )}
    </>
  );
}

export function Influx2Panel(p: { conn: ConnectionConfig }) {
  const id = p.conn.id;
  const orgs = useLoad(() => loadOrganizations(id), [id]);
  const [org, setOrg] = useState<string | null>(null);
  useEffect(() => {
    if (orgs.data?.length && (!org || !orgs.data.includes(org))) setOrg(orgs.data.includes(p.conn.v2Config?.organization ?? "") ? p.conn.v2Config!.organization : orgs.data[0]);
  }, [orgs.data]);
  const orgInfo = useLoad(org ? () => loadOrganization(id, org) : null, [id, org]);
  const buckets = useLoad(org ? () => loadBuckets(id, org) : null, [id, org]);
  const [bucket, setBucket] = useState<string | null>(null);
  const changed = () => {
    buckets.reload();
    void refresh(id).catch(() => undefined);
  };

  return (
    <div class="admin-columns">
      <OrgList orgs={orgs} chosen={org} info={orgInfo} onChoose={(name) => (setOrg(name), setBucket(null))} />
      {org && (
        <section class="admin-detail" aria-label={t("admin.bucketsOf", { org })}>
          <div class="admin-head">
            <h3>{t("admin.bucketsOf", { org })}</h3>
            <button type="button" disabled={!orgInfo.data} onClick={() => orgInfo.data && openForm((close) => <BucketForm conn={p.conn} orgId={orgInfo.data!.id} onClose={close} done={changed} />)}>
              {t("admin.newBucket")}
            </button>
          </div>
          <Failure text={buckets.error} />
          <ul class="admin-items" aria-label={t("admin.bucketList")}>
            {(buckets.data ?? []).map((name) => (
              <BucketItem conn={p.conn} org={org} name={name} chosen={name === bucket} onChoose={() => setBucket(name)} onDeleted={() => (setBucket(null), changed())} />
            ))}
          </ul>
          {buckets.data && buckets.data.length === 0 && <p class="empty-state">{t("admin.noBuckets")}</p>}
          {bucket && <BucketDetail conn={p.conn} bucket={bucket} />}
        </section>
      )}
    </div>
  );
}
