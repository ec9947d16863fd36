// Every screen in both languages against the real core and its peers, in one browser: each
// screen is visited in turn in English and then in Chinese, and what the page shows (texts,
// accessible names, titles, placeholders, the options of its lists) holds no text of the other
// language. The servers' own names and values are theirs and stay as they are; the seeded names
// of the peers are known here. Beside the table, the small faults a person met: a count of one,
// an object key over 1,024 bytes refused before it is sent, a dropped measurement leaving the
// data transfer screen's list, a new connection the factory refuses naming its reason.
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe } from "node:test";
import {
  call,
  env,
  eventsOpen,
  influxConnection,
  iotdbConnection,
  menuAction,
  openBrowser,
  address,
  screenshot,
  setLanguage,
  stepWithScreenshot,
  storeConnection,
  until,
  v2Connection,
} from "./lib.mjs";

const it = stepWithScreenshot("failed-languages-", { timeout: 90000, escape: true });

// ---- the catalogues, to find controls by their names in either language ----------------------

const locales = join(import.meta.dirname, "..", "locales");
const catalogues = {};
for (const lang of ["en-US", "zh-CN"]) {
  catalogues[lang] = {};
  for (const f of readdirSync(join(locales, lang))) catalogues[lang][f.replace(/\.json$/, "")] = JSON.parse(readFileSync(join(locales, lang, f), "utf8"));
}
let lang = "en-US";
/** A catalogue text of the page's language, {name} filled. */
function T(key, params = {}) {
  const dot = key.indexOf(".");
  const text = catalogues[lang][key.slice(0, dot)]?.[key.slice(dot + 1)];
  if (text === undefined) throw new Error(`no catalogue text ${key}`);
  return text.replace(/\{(\w+)\}/g, (m, n) => (n in params ? String(params[n]) : m));
}
const exactly = (text) => new RegExp("^" + text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "$");

// ---- what counts as a text of the other language ----------------------------------------------

const CJK = /[\u3400-\u9fff\uff01-\uff5e\u3000-\u303f]/;
// Names and values of the peers (seeded by the fixture and by this script), the product's and
// the servers' names, the languages, formats, units and keys a Chinese page writes as they are.
const SERVER_WORDS = [
  // influxd, its databases and telegraf
  "e2e", "telegraf", "cpu", "host", "region", "east", "west", "usage", "usage_idle", "autogen", "admin", "monitor", "value",
  // the 2.x, 3.x and IoTDB fakes (the 2.x organisation is "Qv Org&Co")
  "qv", "org", "co", "bucket", "fake", "root", "ln", "sg", "status", "temperature", "hardware",
  "BOOLEAN", "FLOAT", "TEXT", "DOUBLE", "PLAIN", "SNAPPY", "RLE", "GORILLA", "UNCOMPRESSED",
  // s3rver and its objects
  "logs", "one", "txt", "top", "localhost",
  // the connections' names as the lib saves them
  "local", "influxd", "store", "iotdb",
];
const TERMS = [
  "Quorvanta", "InfluxDB", "IoTDB", "Apache", "InfluxQL", "Flux", "SQL", "S3", "MinIO", "Amazon", "AWS", "Arrow", "Flight", "Thrift", "gRPC",
  "HTTP", "HTTPS", "TLS", "SSL", "SOCKS", "CSV", "JSON", "Excel", "XLSX", "API", "URL", "ID", "UTC", "RFC", "ACL", "TTL", "CPU", "DBRP", "UTF",
  "MEAN", "MAX", "MIN", "SUM", "COUNT", "SELECT", "FROM", "WHERE", "LIMIT", "GROUP", "BY", "SHOW", "DROP", "DELETE", "INSERT", "INTO", "CREATE", "TIMESERIES",
  "Ctrl", "Shift", "Alt", "Enter", "Escape", "Esc", "Tab", "Space", "PgUp", "PgDn", "Home", "End", "Cmd", "Delete", "Backspace",
  "ms", "KB", "MB", "GB", "TB", "KiB", "MiB", "GiB", "TiB", "Hz", "px", "pt",
  "English", "Token", "Basic", "Bearer", "Latin", "DejaVu", "Sans", "Mono", "Noto", "CJK", "WenQuanYi", "Micro", "Hei", "Linux", "macOS", "Windows",
  "OSS", "Core", "GET", "PUT", "POST", "HEAD", "SHA", "Markdown", "ETag", "IPv4", "IPv6", "MD5",
  "true", "false", "null", "now", "time", "iox", "information_schema", "plain", "snappy", "gzip",
  "Webhook", "WebSocket", "REST", "RPC", "HMAC", "ASCII", "GitHub", "MIT", "unix", "goroutine",
  "ERROR", "WARN", "INFO", "DEBUG", "TRACE", "DATABASE", "MEASUREMENT",
  // the names of numbers and types that the manual uses as the servers do
  "NaN", "Infinity", "BLOB", "TIMESTAMP", "DATE", "Float32", "Float64",
];
// Names of more than one word
const NAMES = [/\bSignature Version 4\b/g];
const known = new Set([...SERVER_WORDS, ...TERMS].map((w) => w.toLowerCase()));

// The fixed beginnings of the core's English texts (the object store's, the system's): shown on a
// Chinese page they are the program's own words, not a server's.
const coreEnglish = Object.keys(JSON.parse(readFileSync(join(locales, "core", "zh-CN.json"), "utf8")))
  .map((k) => k.split("{")[0].trim())
  .filter((k) => /[A-Za-z]{3}/.test(k) && k.length >= 5);

/** The English words of one piece of a Chinese page's text. */
function wordsOf(text) {
  let prose = text;
  for (const n of NAMES) prose = prose.replace(n, " ");
  prose = prose
    // addresses, paths, file names, identifiers joined by signs, quoted names, HTTP statuses
    .replace(/\b[a-z][\w+.-]*:\/\/\S+/gi, " ")
    .replace(/(?:~|\.{1,2})?\/[\w.\-/~*<>{}]+/g, " ")
    .replace(/[\w.-]+\.(?:json|log|md|sql|influxql|flux|txt|csv|xlsx|ttf|otf|woff2?)\b/gi, " ")
    .replace(/\$\{?\w+(?::\w+)?\}?/g, " ")
    .replace(/[\w$]+(?:[._:=@#~-][\w$]+)+/g, " ")
    .replace(/“[^”]*”|「[^」]*」|"[^"]*"|'[^']*'|`[^`]*`/g, " ")
    .replace(/\(\d{3} [A-Za-z ]+\)/g, " ");
  // a word of letters alone: a token holding a digit or a sign is a version, a key or a name
  return [...prose.matchAll(/(?<![\w$])[A-Za-z]{2,}(?![\w$])/g)].map((m) => m[0]).filter((w) => !known.has(w.toLowerCase()));
}

/**
 * The English words of a Chinese page's text. A text of the program may end with a server's own
 * reason after a colon ("创建文件失败: <the server's words>"): the part after the program's
 * words stays as the server wrote it, unless it begins as one of the core's English texts.
 */
function englishWords(text) {
  const pieces = text.split(/:\s+|：/);
  const out = [];
  for (let i = 0; i < pieces.length; i++) {
    const piece = pieces[i].trim();
    if (coreEnglish.some((c) => piece.startsWith(c))) {
      out.push(...wordsOf(piece));
      continue;
    }
    if (i > 0 && !CJK.test(piece)) break; // the server's reason, to the end
    out.push(...wordsOf(piece));
  }
  return out;
}

/** What the page shows now, each text with where it stands. */
function shownTexts(page) {
  return page.evaluate(() => {
    const out = [];
    const visible = (el) => {
      if (!el || el.closest("[hidden]") || el.closest("[aria-hidden=true]")) return false;
      if (!el.getClientRects().length) return false;
      const s = getComputedStyle(el);
      return s.visibility !== "hidden" && s.display !== "none";
    };
    const where = (el) => {
      const parts = [];
      for (let e = el; e && e !== document.body && parts.length < 4; e = e.parentElement) {
        const label = e.getAttribute("aria-label");
        parts.unshift(e.tagName.toLowerCase() + (e.id ? "#" + e.id : "") + (label ? `[${label.slice(0, 30)}]` : e.className && typeof e.className === "string" ? "." + e.className.split(" ")[0] : ""));
      }
      return parts.join(" > ");
    };
    // The editor's text, the backend log's records, an answer's cells and what the page marks as
    // a name of the server's or the user's own (translate="no") are what was typed or came back.
    const data =
      ".cm-content, .cm-gutters, .cm-tooltip-autocomplete, [data-data], .log-records, [role=log], [role=grid] [role=gridcell], [role=grid] [role=columnheader], .uplot, .u-legend, code, [translate=no]";
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const text = n.nodeValue.trim();
      const el = n.parentElement;
      if (!text || !el || el.closest("script, style") || el.closest(data) || !visible(el)) continue;
      out.push({ text, where: where(el) });
    }
    for (const el of document.querySelectorAll("[aria-label], [title], [placeholder], [aria-description]")) {
      if (!visible(el) || el.closest(data)) continue;
      for (const a of ["aria-label", "title", "placeholder", "aria-description"]) {
        const v = el.getAttribute(a);
        if (v && v.trim()) out.push({ text: v.trim(), where: where(el) + ` @${a}` });
      }
    }
    for (const sel of document.querySelectorAll("select")) {
      if (!visible(sel)) continue;
      for (const o of sel.options) if (o.text.trim() && !o.closest("[translate=no]")) out.push({ text: o.text.trim(), where: where(sel) + " > option" });
    }
    for (const input of document.querySelectorAll("input[type=button], input[type=submit]")) if (visible(input) && input.value) out.push({ text: input.value, where: where(input) });
    return out;
  });
}

// A program's own key shown raw: a camelCase or snake_case word ("orgName", "node_type").
const RAW_KEY = /(?<![\w$.\/-])(?:[a-z]+[A-Z][A-Za-z]*|[a-z]+(?:_[a-z]+)+)(?![\w$.\/-])/g;
const SERVER_KEYS = new Set(["usage_idle", "information_schema", "lang_gone_en_US", "lang_gone_zh_CN", "max_value", "macOS", "gRPC"]);
const rawKeys = (text) => [...text.replace(/`[^`]*`|"[^"]*"|“[^”]*”/g, " ").matchAll(RAW_KEY)].map((m) => m[0]).filter((w) => !SERVER_KEYS.has(w));

/** The texts of the page that are in the other language, or raw keys of the program. */
async function foreign(page) {
  const seen = new Set();
  const found = [];
  for (const { text, where } of await shownTexts(page)) {
    const key = text + "\u0000" + where;
    if (seen.has(key)) continue;
    seen.add(key);
    const raw = rawKeys(text);
    if (raw.length) found.push(`${text}   raw [${raw.join(" ")}]   (${where})`);
    if (lang === "en-US") {
      // The language menu names each language in itself.
      if (CJK.test(text.replace(/中文/g, ""))) found.push(`${text}   (${where})`);
    } else {
      const words = englishWords(text);
      if (words.length) found.push(`${text}   [${[...new Set(words)].join(" ")}]   (${where})`);
    }
  }
  return found;
}

// Settles once nothing is loading and the page's text stands still for a moment.
async function settled(page) {
  let last = "";
  let same = 0;
  await until(async () => {
    const now = await page.evaluate(() => document.body.innerText);
    const loading = now.includes(T_loading());
    same = now === last && !loading ? same + 1 : 0;
    last = now;
    return same >= 3;
  }, "the page to settle", 20000).catch(() => undefined);
}
const T_loading = () => T("common.loading");

// ---- the run ----------------------------------------------------------------------------------

const failures = [];
let browser;
let page;

/** The texts of the other language on the page as it stands, with a picture when there are any. */
async function look(name) {
  await settled(page);
  const texts = await foreign(page);
  if (texts.length) {
    await screenshot(page, `languages-${lang}-${name.replace(/[^a-zA-Z0-9]+/g, "-")}`);
    failures.push({ screen: name, lang, texts });
  }
  return texts.map((x) => `${name}: ${x}`);
}

/**
 * A row of the table: a screen in one language, reached by `reach`, which may look at the states
 * it passes through (`seen(name)`); then the screen as it stands. None holds the other language.
 */
function screen(language, name, reach) {
  it(`${language} ${name}`, async () => {
    const found = [];
    await reach(async (state) => found.push(...(await look(`${name} · ${state}`))));
    found.push(...(await look(name)));
    assert.deepEqual(found, [], `${language} ${name} shows texts of the other language:\n${found.join("\n")}`);
  });
}

const escapeAll = async () => {
  for (let i = 0; i < 3; i++) await page.keyboard.press("Escape");
};
const tree = () => page.getByRole("tree", { name: T("tree.label") });
const treeItem = (name, level) => tree().getByRole("treeitem", { name, exact: true, ...(level ? { level } : {}) });
async function expand(name, level) {
  const item = treeItem(name, level).first();
  await item.waitFor();
  if ((await item.getAttribute("aria-expanded")) !== "true") await item.click().then(() => page.keyboard.press("ArrowRight"));
  await until(async () => (await item.getAttribute("aria-expanded")) === "true", `${name} to open`);
}
/** The workspace tab shown, once a tab whose title begins with `title` is the one selected. */
async function shownTab(title) {
  const tab = page.getByRole("tablist", { name: T("app.tabs") }).getByRole("tab", { name: new RegExp("^" + title.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")), selected: true });
  await tab.first().waitFor();
  return page.locator(".tabpanel:not([hidden])");
}
/** An area opened from the area bar. */
async function area(key) {
  await page.getByRole("navigation", { name: T("app.areas") }).getByRole("button", { name: T(key), exact: true }).click();
  return shownTab(T(key));
}
async function closeTabs() {
  await escapeAll();
  const all = page.getByRole("button", { name: T("app.closeAllTabs") });
  if (await all.count()) await all.click();
  await until(async () => (await page.getByRole("tablist", { name: T("app.tabs") }).count()) === 0, "the tabs to close");
}
async function typeQuery(text) {
  const editor = page.locator(".tabpanel:not([hidden])").getByRole("textbox", { name: T("query.editor") }).first();
  await editor.click();
  await page.keyboard.press("Control+A");
  await page.keyboard.press("Delete");
  await page.keyboard.insertText(text);
}
async function newQueryOn(connection) {
  await escapeAll();
  await treeItem(connection, 1).click();
  await page.getByRole("button", { name: T("query.newQuery") }).first().click();
  await page.locator(".tabpanel:not([hidden])").getByRole("textbox", { name: T("query.editor") }).first().waitFor();
}
async function run(text) {
  await typeQuery(text);
  await page.keyboard.press("Control+Enter");
  const panel = page.locator(".tabpanel:not([hidden])");
  await until(async () => (await panel.getByRole("grid").count()) > 0 || (await panel.locator(".query-error, .error-text, .empty-state").count()) > 0, `an answer to ${text}`, 30000);
}
const buttonIn = (where, key, params) => where.getByRole("button", { name: T(key, params), exact: true });

const CONNECTIONS = ["local influxd", "fake 2.x", "fake 3.x", "fake iotdb", "local store"];

before(async () => {
  await call("create_connection", { config: influxConnection("lang-influx") });
  await call("create_connection", { config: { ...v2Connection("lang-v2"), v2Config: { ...v2Connection("x").v2Config, bucket: env("QV_V2_BUCKET") } } });
  await call("create_connection", { config: { ...v2Connection("lang-v3"), name: "fake 3.x", version: "3.x", port: Number(env("QV_V3_PORT")), database: env("QV_V2_BUCKET") } });
  await call("create_connection", { config: iotdbConnection("lang-iotdb") });
  await call("create_connection", { config: storeConnection("lang-store") });
  for (const id of ["lang-influx", "lang-v2", "lang-v3", "lang-iotdb", "lang-store"]) await call("connect_to_database", { connectionId: id });
  // a rule whose run lists a known action kind and an unknown one
  await call("create_automation_rule", {
    rule: {
      id: "lang-rule", name: "rule-1", description: "", enabled: true, last_executed: null, execution_count: 0, conditions: [],
      trigger: { trigger_type: "schedule", config: { schedule: "0 9 * * 1" } },
      actions: [{ action_type: "webhook", config: {} }, { action_type: "lang_unknown", config: {} }],
    },
  });
  // a failed run for the history
  await call("execute_query", { request: { connectionId: "lang-influx", database: "e2e", query: "SELECT * FROM" } }).catch(() => undefined);
  browser = await openBrowser("browser-languages");
  page = await browser.page();
  page.setDefaultTimeout(20000);
  it.watch(page);
});
after(async () => {
  if (failures.length) console.log(JSON.stringify(failures, null, 1));
  if (browser) await browser.close();
});

for (const language of ["en-US", "zh-CN"]) {
  describe(language, () => {
    before(async () => {
      lang = language;
      await setLanguage(language);
      await page.goto(address(), { waitUntil: "load" });
      await eventsOpen(page);
      await page.getByRole("navigation", { name: T("app.areas") }).waitFor();
    });

    screen(language, "connections and their trees", async () => {
      await expand("local influxd", 1);
      await expand("e2e");
      await expand("cpu");
      await expand("fake 2.x", 1);
      await expand("fake 3.x", 1);
      await expand("fake iotdb", 1);
      for (const c of ["system_info", "version_info", "schema_template", "function", "trigger"]) {
        const item = treeItem(T("tree.container." + c));
        if (await item.count()) await expand(T("tree.container." + c));
      }
      await expand("local store", 1);
      await expand("e2e-bucket");
    });

    screen(language, "menu bar", async (seen) => {
      const bar = page.getByRole("menubar");
      for (const m of await bar.getByRole("menuitem").all()) {
        const name = await m.textContent();
        await m.click();
        await seen("menu " + name);
        await page.keyboard.press("Escape");
      }
    });

    screen(language, "new connection", async (seen) => {
      await menuAction(page, "new_connection");
      const form = page.getByRole("dialog");
      await form.waitFor();
      await seen("empty");
      await form.getByLabel(T("connections.field.host")).fill("127.0.0.1");
      await form.getByLabel(T("connections.field.port")).fill(env("QV_INFLUX_PORT"));
      await buttonIn(form, "connections.detect").click();
      await form.getByRole("heading", { name: T("connections.suggestions") }).waitFor({ timeout: 30000 });
      await seen("detected");
      await buttonIn(form, "connections.test").click();
      await until(async () => !(await form.getByText(T("connections.testing")).count()), "the test to end", 30000);
      await seen("tested");
      for (const kind of ["iotdb", "object-storage"]) {
        await form.getByLabel(T("connections.field.type")).selectOption(kind);
        await seen("the form of " + kind);
      }
    });

    screen(language, "connection details", async () => {
      await escapeAll();
      await treeItem("local influxd", 1).click({ button: "right" });
      await page.getByRole("menuitem", { name: T("connections.details.open") }).click();
      await page.getByRole("dialog").waitFor();
      await until(async () => !(await page.getByRole("dialog").getByText(T("common.loading")).count()), "the details", 20000);
    });

    screen(language, "queries", async (seen) => {
      await closeTabs();
      await newQueryOn("local influxd");
      await run("SELECT * FROM cpu");
      await seen("an answer");
      await run("SELECT * FROM");
      await seen("a refusal");
      await typeQuery("SELECT * FROM cpu; SHOW MEASUREMENTS");
      await buttonIn(page.locator(".tabpanel:not([hidden])"), "query.runAll").click();
      await page.getByRole("dialog").waitFor();
      await seen("run all");
      await escapeAll();
      await buttonIn(page.locator(".tabpanel:not([hidden])"), "query.check").click();
      await page.getByRole("dialog").waitFor();
      await seen("check");
      await escapeAll();
      await menuAction(page, "query_history");
      await page.getByRole("dialog").waitFor();
      await seen("history");
      await escapeAll();
      await menuAction(page, "query_favorites");
      await page.getByRole("dialog").waitFor();
      await seen("saved queries");
      await escapeAll();
      for (const [connection, text] of [
        ["fake iotdb", "SHOW DATABASES"],
        ["fake 2.x", 'from(bucket: "' + env("QV_V2_BUCKET") + '") |> range(start: -1h)'],
        ["fake 3.x", "SELECT * FROM cpu"],
      ]) {
        await newQueryOn(connection);
        await run(text);
        await seen(connection);
      }
    });

    screen(language, "data transfer, and a measurement dropped leaves its list", async (seen) => {
      const gone = "lang_gone_" + language.replace("-", "_");
      await call("execute_query", { request: { connectionId: "lang-influx", database: "e2e", query: `SELECT * INTO ${gone} FROM cpu GROUP BY *` } });
      await closeTabs();
      await treeItem("local influxd", 1).click();
      await tree().getByRole("treeitem", { name: "e2e", exact: true }).click();
      const screen = await area("transfer.title");
      const table = screen.getByLabel(T("transfer.table"), { exact: true });
      await until(async () => (await table.locator("option").allTextContents()).includes(gone), `${gone} offered`);
      await seen("offered");
      // the tree read again, as a person does after writing elsewhere
      await tree().getByRole("treeitem", { name: "e2e", exact: true }).click({ button: "right" });
      await page.getByRole("menuitem", { name: T("tree.refresh"), exact: true }).click();
      const item = treeItem(gone);
      await item.waitFor();
      await item.click({ button: "right" });
      await page.getByRole("menuitem", { name: new RegExp(T("admin.dropMeasurement")) }).click();
      const ask = page.getByRole("dialog", { name: T("admin.dropMeasurement") });
      await ask.waitFor();
      await seen("asked");
      await buttonIn(ask, "admin.drop").click();
      await until(async () => !(await table.locator("option").allTextContents()).includes(gone), `${gone} no longer offered`);

      for (const [button, state] of [["transfer.writeData", "write data"], ["transfer.import", "import"], ["transfer.exportTable", "export a table"]]) {
        if (button === "transfer.exportTable") await table.selectOption({ label: "cpu" });
        await buttonIn(screen, button).click();
        await page.getByRole("dialog").waitFor();
        await seen(state);
        await escapeAll();
      }
    });

    screen(language, "administration", async (seen) => {
      await closeTabs();
      await treeItem("local influxd", 1).click();
      const screen = await area("admin.title");
      for (const name of ["local influxd", "fake 2.x", "fake 3.x", "fake iotdb"]) {
        await screen.getByLabel(T("admin.connection")).selectOption({ label: name });
        await seen(name);
        if (name !== "fake iotdb") continue;
        const sections = screen.getByRole("tablist", { name: T("admin.sections") });
        for (const tab of await sections.getByRole("tab").all()) {
          const title = await tab.textContent();
          await tab.click();
          await seen(name + " · " + title);
        }
      }
    });

    screen(language, "monitoring", async (seen) => {
      await closeTabs();
      await treeItem("local influxd", 1).click();
      const screen = await area("monitoring.title");
      for (const name of ["local influxd", "fake iotdb"]) {
        await screen.getByLabel(T("monitoring.connection")).selectOption({ label: name });
        for (const b of await screen.getByRole("navigation", { name: T("monitoring.sections") }).getByRole("button").all()) {
          const title = await b.textContent();
          await b.click();
          // the reports made on demand, each run once
          const [before, after] = T("monitoring.runNamed").split("{name}");
          const runs = screen.getByRole("button", { name: new RegExp("^" + before.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + ".*" + after.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "$") });
          for (const run of await runs.all()) {
            await run.click();
            await until(async () => !(await run.isDisabled()), "the report", 30000);
          }
          await seen(name + " · " + title);
        }
      }
    });

    screen(language, "dashboards", async (seen) => {
      await closeTabs();
      const screen = await area("dashboards.title");
      await seen("none yet");
      await buttonIn(screen, "dashboards.newDashboard").click();
      const dialog = page.getByRole("dialog", { name: T("dashboards.newDashboard") });
      await dialog.getByLabel(T("dashboards.name"), { exact: true }).fill("e2e-" + language);
      await seen("new");
      await buttonIn(dialog, "dashboards.create").click();
      await shownTab("e2e-" + language);
      await seen("empty dashboard");
      await buttonIn(page.locator(".tabpanel:not([hidden])"), "dashboards.addWidget").click();
      await page.getByRole("dialog", { name: T("dashboards.addWidget") }).waitFor();
      await seen("add widget");
      await escapeAll();
    });

    for (const [key, list] of [
      ["extensions.title", "extensions.sections"],
      ["system.title", "system.title"],
    ])
      screen(language, key.split(".")[0], async (seen) => {
        await closeTabs();
        const screen = await area(key);
        for (const tab of await screen.getByRole("tablist", { name: T(list) }).getByRole("tab").all()) {
          const title = await tab.textContent();
          await tab.click();
          await seen(title);
          // a rule's run, with the statuses of its actions
          const run = screen.getByRole("button", { name: T("extensions.runOf", { name: "rule-1" }) });
          if (key === "extensions.title" && (await run.count())) {
            await run.click();
            await screen.getByRole("table", { name: T("extensions.runResultOf", { name: "rule-1" }) }).waitFor();
            await seen(title + " · a run");
          }
        }
      });

    screen(language, "settings", async () => {
      await closeTabs();
      await menuAction(page, "preferences");
      await shownTab(T("settings.title"));
    });

    screen(language, "help, every page", async (seen) => {
      await closeTabs();
      const screen = await area("help.title");
      const pages = screen.getByRole("navigation", { name: T("help.pages") });
      for (const b of await pages.getByRole("button").all()) {
        const title = await b.textContent();
        await b.click();
        await screen.getByRole("article", { name: title }).waitFor();
        await seen(title);
      }
    });

    screen(language, "updates", async () => {
      await closeTabs();
      await menuAction(page, "check_updates");
      await shownTab(T("updates.title"));
    });

    screen(language, "object storage", async (seen) => {
      await closeTabs();
      await treeItem("local store", 1).click();
      const screen = await area("storage.title");
      await screen.getByLabel(T("storage.connection")).selectOption({ label: "local store" });
      await screen.getByRole("list", { name: T("storage.buckets") }).getByRole("button", { name: "e2e-bucket" }).click();
      const grid = screen.getByRole("grid", { name: T("storage.objects") });
      await grid.getByRole("row", { name: "logs/" }).dblclick();
      // one object: its noun in the singular
      await screen.getByRole("group", { name: T("storage.pages") }).getByText(T("storage.pageOf_one", { page: 1, n: 1, size: 1000 })).waitFor();
      await seen("a folder of one object");
      const tool = (key) => buttonIn(screen.getByRole("toolbar", { name: T("storage.actions") }), key);

      // A key past 1,024 bytes of UTF-8 is refused before anything is sent.
      const long = "k".repeat(1100);
      await tool("storage.newFolder").click();
      let dialog = page.getByRole("dialog", { name: T("storage.newFolder") });
      await dialog.getByLabel(T("storage.folderName")).fill(long);
      await buttonIn(dialog, "storage.create").click();
      await dialog.getByRole("alert").getByText(T("storage.keyTooLong", { key: "logs/" + "k".repeat(55) + "…", bytes: (1106).toLocaleString(language), most: (1024).toLocaleString(language) })).waitFor();
      await seen("a folder name too long");
      await escapeAll();
      await tool("storage.upload").click();
      dialog = page.getByRole("dialog", { name: T("storage.uploadTitle", { path: "e2e-bucket/logs/" }) });
      await dialog.getByLabel(T("storage.files"), { exact: true }).setInputFiles({ name: long + ".txt", mimeType: "text/plain", buffer: Buffer.from("x") });
      await buttonIn(dialog, "storage.startUpload").click();
      await dialog.getByRole("alert").getByText(T("storage.keyTooLong", { key: "logs/" + "k".repeat(55) + "…", bytes: (1109).toLocaleString(language), most: (1024).toLocaleString(language) })).waitFor();
      await seen("a file name too long");
      await escapeAll();
      const keys = (await call("s3_search_objects", { request: { connection_id: "lang-store", bucket: "e2e-bucket", search_term: "", prefix: null } })).map((o) => o.key);
      assert.deepEqual(keys.filter((k) => k.length > 1000), [], "a key too long was sent");

      // The store's refusal: the program's words in the page's language, the store's after them.
      await buttonIn(screen, "storage.newBucket").click();
      dialog = page.getByRole("dialog", { name: T("storage.newBucket") });
      await dialog.getByLabel(T("storage.bucketName")).fill("Bad_Name");
      await buttonIn(dialog, "storage.create").click();
      await dialog.getByRole("alert").waitFor();
      await seen("a bucket name the store refuses");
      await escapeAll();

      await grid.getByRole("row", { name: "one.txt" }).click();
      await tool("storage.details").click();
      await page.getByRole("dialog").waitFor();
      await seen("details");
      await escapeAll();
      await tool("storage.link").click();
      await page.getByRole("dialog").waitFor();
      await seen("share link");
      await escapeAll();
      await buttonIn(screen, "storage.bucketSettings").click();
      await page.getByRole("dialog").getByRole("region", { name: T("storage.statistics") }).waitFor();
      await until(async () => !(await page.getByRole("dialog").getByText(T("storage.loading")).count()), "the statistics");
      await seen("bucket settings");
      await escapeAll();
    });

    screen(language, "global search", async () => {
      await closeTabs();
      await menuAction(page, "global_search");
      await page.getByRole("dialog").getByRole("searchbox").fill("cpu");
      await page.getByRole("dialog").getByRole("listbox").waitFor();
    });
  });
}
