// The updates screen: check, the release and its notes, download with progress, skip, install;
// the updater's settings and the release notes the application carries.
import { useEffect, useState } from "preact/hooks";
import { language, t } from "../../stores/i18n";
import { CheckField, Fieldset } from "../../ui/Field";
import { Markdown } from "../../ui/Markdown";
import { useAction } from "../../stores/useAction";
import { checksAtStart, formatBytes, outcomeOf, skippedVersions, withCheckAtStart, withoutSkipped } from "./model";
import {
  builtin,
  carriedNote,
  carriedNotes,
  checkError,
  checkNow,
  checkedAt,
  checking,
  download,
  downloadError,
  info,
  install,
  installError,
  installPhase,
  loadBuiltin,
  loadUpdaterSettings,
  packagePath,
  packageVersion,
  phase,
  progress,
  saveUpdaterSettings,
  settingsError,
  skip,
  type ReleaseNotesFile,
  updaterSettings,
} from "./state";

function when(text: string): string {
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? text : d.toLocaleString(language.value);
}

function Progress() {
  const p = progress.value;
  const amount =
    p.total > 0
      ? t("updates.amountOf", { done: formatBytes(p.downloaded), total: formatBytes(p.total) })
      : t("updates.amount", { done: formatBytes(p.downloaded) });
  const text = p.percent === null ? amount : `${p.percent.toFixed(1)}% · ${amount}`;
  return (
    <div class="update-progress">
      <div
        class="bar"
        role="progressbar"
        aria-label={t("updates.progress")}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={p.percent ?? undefined}
        aria-valuetext={text}
      >
        <span style={{ width: `${p.percent ?? 0}%` }} />
      </div>
      <small>
        {text}
        {p.speed > 0 ? " · " + t("updates.speed", { speed: formatBytes(p.speed) }) : ""}
      </small>
    </div>
  );
}

function Install() {
  const state = installPhase.value;
  const busy = state === "installing" || state === "closing";
  return (
    <div class="update-install">
      <p role="status">{t("updates.downloaded", { version: packageVersion.value ?? "", path: packagePath.value ?? "" })}</p>
      {builtin.value === false ? (
        <p class="hint">{t("updates.noBuiltin")}</p>
      ) : (
        <div class="row">
          <button type="button" class="primary" disabled={busy} onClick={() => void install(true)}>
            {t("updates.installRestart")}
          </button>
          <button type="button" disabled={busy} onClick={() => void install(false)}>
            {t("updates.installKeep")}
          </button>
        </div>
      )}
      {state === "installing" && <p role="status">{t("updates.installing")}</p>}
      {state === "started" && <p role="status" class="ok">{t("updates.installStarted")}</p>}
      {state === "closing" && <p role="status" class="ok">{t("updates.closing")}</p>}
      {installError.value && (
        <pre class="error-text" role="alert">
          {installError.value}
        </pre>
      )}
    </div>
  );
}

function Release() {
  const i = info.value!;
  const skipping = useAction();
  const error = skipping.error;
  const busy = phase.value === "downloading" || installPhase.value === "installing" || installPhase.value === "closing";
  const onSkip = () => skipping.run(skip);
  const downloadThenInstall = async () => {
    if (await download(true)) await install(true);
  };
  const mine = packageVersion.value === i.latest_version;
  return (
    <article class="release" aria-label={t("updates.release", { version: i.latest_version })}>
      <h2>{t("updates.available", { version: i.latest_version })}</h2>
      <p class="meta">
        {t("updates.versions", { current: i.current_version, latest: i.latest_version })}
        {i.published_at ? " · " + t("updates.published", { when: when(i.published_at) }) : ""}
        {/^https?:\/\//i.test(i.release_url) && (
          <>
            {" · "}
            <a href={i.release_url} target="_blank" rel="noopener noreferrer">
              {t("updates.releasePage")}
            </a>
          </>
        )}
      </p>
      <section class="release-notes" aria-label={t("updates.notes")}>
        {i.release_notes.trim() ? <Markdown text={i.release_notes} /> : <p class="hint">{t("updates.noNotes")}</p>}
      </section>
      {i.download_url ? (
        <div class="row">
          <button type="button" class="primary" disabled={busy} onClick={() => void download(false)}>
            {t("updates.download")}
          </button>
          {builtin.value !== false && (
            <button type="button" disabled={busy} onClick={() => void downloadThenInstall()}>
              {t("updates.downloadInstall")}
            </button>
          )}
          <button type="button" disabled={busy} onClick={() => void onSkip()}>
            {t("updates.skip")}
          </button>
        </div>
      ) : (
        <>
          <p class="hint">{t("updates.noPackage")}</p>
          <button type="button" onClick={() => void onSkip()}>
            {t("updates.skip")}
          </button>
        </>
      )}
      {error && (
        <pre class="error-text" role="alert">
          {error}
        </pre>
      )}
      {phase.value === "downloading" || (mine && phase.value === "done") ? <Progress /> : null}
      {phase.value === "failed" && downloadError.value && (
        <pre class="error-text" role="alert">
          {downloadError.value}
        </pre>
      )}
      {mine && phase.value === "done" && <Install />}
    </article>
  );
}

function Outcome() {
  const i = info.value;
  if (!i) return null;
  const o = outcomeOf(i);
  if (o === "available") return <Release />;
  return (
    <p class="update-outcome" role="status">
      {o === "skipped" ? t("updates.skippedNote", { version: i.latest_version }) : t("updates.upToDate", { version: i.current_version })}
    </p>
  );
}

function Settings() {
  const s = updaterSettings.value;
  const skipped = skippedVersions(s);
  return (
    <Fieldset legend={t("updates.settings")}>
      <CheckField
        label={t("updates.checkAtStart")}
        checked={checksAtStart(s)}
        disabled={s === null}
        onChange={(on) => s && void saveUpdaterSettings(withCheckAtStart(s, on))}
      />
      <h3>{t("updates.skippedTitle")}</h3>
      {skipped.length === 0 ? (
        <p class="hint">{t("updates.noneSkipped")}</p>
      ) : (
        <ul class="skipped" aria-label={t("updates.skippedTitle")}>
          {skipped.map((v) => (
            <li key={v}>
              <span>{v}</span>
              <button type="button" aria-label={t("updates.unskip", { version: v })} onClick={() => s && void saveUpdaterSettings(withoutSkipped(s, v))}>
                {t("updates.unskipShort")}
              </button>
            </li>
          ))}
        </ul>
      )}
      {settingsError.value && (
        <pre class="error-text" role="alert">
          {settingsError.value}
        </pre>
      )}
    </Fieldset>
  );
}

function CarriedNotes() {
  const [files, setFiles] = useState<string[] | null>(null);
  const [open, setOpen] = useState<ReleaseNotesFile | null>(null);
  const act = useAction();
  const error = act.error;
  useEffect(() => {
    void act.run(carriedNotes, setFiles);
  }, []);
  const read = (name: string) => act.run(() => carriedNote(name), setOpen);
  return (
    <Fieldset legend={t("updates.carried")}>
      {files === null ? null : files.length === 0 ? (
        <p class="hint">{t("updates.noCarried")}</p>
      ) : (
        <div class="row">
          {files.map((f) => (
            <button type="button" key={f} aria-pressed={open?.name === f ? "true" : "false"} onClick={() => void read(f)}>
              {f}
            </button>
          ))}
        </div>
      )}
      {open && (
        <section class="release-notes" aria-label={t("updates.carriedFile", { name: open.name })}>
          <Markdown text={open.content} />
        </section>
      )}
      {error && (
        <pre class="error-text" role="alert">
          {error}
        </pre>
      )}
    </Fieldset>
  );
}

export function UpdatesScreen() {
  useEffect(() => {
    void loadUpdaterSettings();
    void loadBuiltin();
  }, []);
  const at = checkedAt.value;
  return (
    <div class="updates">
      <h1>{t("updates.title")}</h1>
      <div class="row update-check">
        <button type="button" class="primary" disabled={checking.value} onClick={() => void checkNow()}>
          {t("updates.check")}
        </button>
        <span role="status" class="hint">
          {checking.value ? t("updates.checking") : at ? t("updates.checkedAt", { when: at.toLocaleTimeString(language.value) }) : ""}
        </span>
      </div>
      {checkError.value && (
        <pre class="error-text" role="alert" aria-label={t("updates.checkFailed")}>
          {checkError.value}
        </pre>
      )}
      <Outcome />
      <div class="updates-grid">
        <Settings />
        <CarriedNotes />
      </div>
    </div>
  );
}
