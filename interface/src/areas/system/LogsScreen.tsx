// The backend log: its records filtered by level and text, followed as the core writes them,
// cleared; the log files of the logs folder, deleted one by one or pruned.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { language, t } from "../../stores/i18n";
import { reportError } from "../../stores/notices";
import { CheckField, SelectField, TextField } from "../../ui/Field";
import { backendLog, backendLogPath, clearBackendLog, deleteLogFile, followLog, logFiles, openLogFolder, pruneLogFiles, type LogFileInfo } from "./state";
import { filterLog, formatBytes, LEVELS, parseLog, type Level } from "./logs";

const SHOWN = 2000;

function LogFiles(p: { reloadKey: number; onChanged: () => void }) {
  const [files, setFiles] = useState<LogFileInfo[] | null>(null);
  const [keep, setKeep] = useState("5");
  const load = () => logFiles().then(setFiles).catch(reportError);
  useEffect(() => void load(), [p.reloadKey]);
  const changed = async (asked: Promise<boolean>) => {
    if (!(await asked)) return;
    await load();
    p.onChanged();
  };
  return (
    <section class="sys-section" aria-label={t("system.logs.files")}>
      <h2>{t("system.logs.files")}</h2>
      {files && files.length === 0 && <p class="empty-state">{t("system.logs.noFiles")}</p>}
      {files && files.length > 0 && (
        <table class="sys-table" aria-label={t("system.logs.files")}>
          <thead>
            <tr>
              <th>{t("system.logs.fileName")}</th>
              <th>{t("system.logs.fileSize")}</th>
              <th>{t("system.logs.fileModified")}</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {files.map((f) => (
              <tr key={f.path}>
                <td title={f.path}>{f.name}</td>
                <td class="num">{formatBytes(f.size)}</td>
                <td>{new Date(f.modified).toLocaleString(language.value)}</td>
                <td>
                  <button type="button" class="danger" aria-label={t("system.logs.deleteFile", { name: f.name })} onClick={() => void changed(deleteLogFile(f))}>
                    {t("common.delete")}
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <div class="row sys-prune">
        <TextField label={t("system.logs.keep")} value={keep} onInput={setKeep} type="number" />
        <button type="button" onClick={() => void changed(pruneLogFiles(keep))}>
          {t("system.logs.prune")}
        </button>
      </div>
    </section>
  );
}

export function LogsScreen() {
  const [text, setText] = useState<string | null>(null);
  const [level, setLevel] = useState<Level | "">("");
  const [needle, setNeedle] = useState("");
  const [follow, setFollow] = useState(false);
  const [path, setPath] = useState("");
  const [filesKey, setFilesKey] = useState(0);
  const view = useRef<HTMLDivElement>(null);

  const load = () => backendLog().then(setText).catch(reportError);
  useEffect(() => {
    void load();
    backendLogPath().then(setPath).catch(() => undefined);
  }, []);
  useEffect(() => {
    if (!follow) return;
    return followLog(() => void load());
  }, [follow]);

  const records = useMemo(() => parseLog(text ?? ""), [text]);
  const shown = useMemo(() => filterLog(records, { level: level || null, text: needle }), [records, level, needle]);
  const tail = shown.length > SHOWN ? shown.slice(shown.length - SHOWN) : shown;
  useLayoutEffect(() => {
    if (follow && view.current) view.current.scrollTop = view.current.scrollHeight;
  }, [tail.length, follow, text]);

  const clear = async () => {
    if (!(await clearBackendLog())) return;
    await load();
    setFilesKey((k) => k + 1);
  };

  return (
    <div class="sys-screen logs-screen">
      <div class="toolbar sys-toolbar">
        <SelectField
          label={t("system.logs.level")}
          value={level}
          onChange={(v) => setLevel(v as Level | "")}
          options={[{ value: "", label: t("system.logs.allLevels") }, ...LEVELS.map((l) => ({ value: l, label: t("system.logs.atLeast", { level: l }) }))]}
        />
        <TextField label={t("system.logs.filter")} value={needle} onInput={setNeedle} />
        <CheckField label={t("system.logs.follow")} checked={follow} onChange={setFollow} />
        <button type="button" onClick={() => void load()}>
          {t("system.logs.refresh")}
        </button>
        <button type="button" class="danger" onClick={() => void clear()}>
          {t("system.logs.clear")}
        </button>
        <button type="button" onClick={() => void openLogFolder()}>
          {t("system.logs.openFolder")}
        </button>
      </div>
      <p class="hint sys-path">
        {path}
        {" · "}
        {shown.length > SHOWN ? t("system.logs.countTail", { shown: SHOWN, n: shown.length, total: records.length }) : t("system.logs.count", { shown: shown.length, n: records.length })}
      </p>
      <div class="logview" role="log" aria-label={t("system.logs.view")} aria-live="off" tabIndex={0} ref={view}>
        {text !== null && tail.length === 0 && <p class="empty-state">{records.length ? t("system.logs.noMatch") : t("system.logs.empty")}</p>}
        {tail.map((r) => (
          <div class={"logline " + (r.level ?? "banner").toLowerCase()} key={r.n}>
            <span class="log-time">{r.time}</span>
            <span class="log-level">{r.level ?? ""}</span>
            <span class="log-target" title={r.source}>
              {r.target}
            </span>
            <span class="log-text">{r.text}</span>
          </div>
        ))}
      </div>
      <LogFiles reloadKey={filesKey} onChanged={() => void load()} />
    </div>
  );
}
