// The examples of the user manual run as written, against the peers: the statements of "Query
// languages" (InfluxQL against influxd, which answers each; Flux, SQL and IoTDB statements
// reach the 2.x, 3.x and IoTDB servers exactly as the manual writes them), the dashboards' tag
// values, the line protocol of "Import and export", the integer that keeps every digit, the
// form of a JSON export, and "The command channel": its curl call run by a shell, its answers
// and errors, the commands it lists first and its events. Both languages carry the same
// examples; each is read from the pages, so that an example changed in the manual is run as it
// then stands.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { request } from "node:http";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { before, describe, it } from "node:test";
import { call, env, influxCli, influxConnection, iotdbConnection, origin, seriesValues, token, until, v2Connection } from "./lib.mjs";

const docs = join(import.meta.dirname, "..", "user-docs");
const page = (lang, name) => readFileSync(join(docs, lang, name + ".md"), "utf8");

/** The code blocks of a page, under the heading each stands beneath. */
function blocks(text) {
  const out = [];
  let heading = "";
  const lines = text.split("\n");
  for (let i = 0; i < lines.length; i++) {
    if (/^#{1,3} /.test(lines[i])) heading = lines[i].replace(/^#+ /, "");
    if (!lines[i].startsWith("```")) continue;
    const body = [];
    for (i++; i < lines.length && !lines[i].startsWith("```"); i++) body.push(lines[i]);
    out.push({ heading, code: body.join("\n") });
  }
  return out;
}
/** The statements of a block, each ending at its ";". */
const statements = (code) =>
  code
    .split(/;\s*(?:\n|$)/)
    .map((s) => s.trim())
    .filter(Boolean);
/** The inline code examples of a page (`...`). */
const inline = (text) => [...text.replace(/```[\s\S]*?```/g, "").matchAll(/`([^`\n]+)`/g)].map((m) => m[1]);

const english = (name) => page("en-US", name);

/** Points written by Debian's influx client, which answers a write with nothing. */
function influxInsert(line, database) {
  execFileSync(
    "/usr/bin/influx",
    ["-host", "127.0.0.1", "-port", env("QV_INFLUX_PORT"), "-username", env("QV_INFLUX_USER"), "-password", env("QV_INFLUX_PASSWORD"), "-database", database, "-execute", "INSERT " + line],
    { encoding: "utf8" },
  );
}

describe("the manual's examples are the same in both languages", () => {
  it("has the same code blocks and the same code examples in each page", () => {
    for (const name of ["query-languages", "command-channel", "dashboards", "import-export", "getting-started"]) {
      assert.deepEqual(blocks(page("zh-CN", name)).map((b) => b.code), blocks(english(name)).map((b) => b.code), name);
      const examples = (lang) => inline(page(lang, name)).filter((c) => /^(SHOW|SELECT|cpu,|\d{10,})/.test(c));
      assert.deepEqual(examples("zh-CN"), examples("en-US"), name);
    }
  });
});

const queryBlocks = blocks(english("query-languages"));
const block = (heading) => {
  const b = queryBlocks.find((x) => x.heading === heading);
  assert.ok(b, `no example under "${heading}"`);
  return b.code;
};

// A statement through the core as a query tab sends it; the core's answer or its refusal.
async function run(connectionId, database, query) {
  try {
    return { answer: await call("execute_query", { request: { connectionId, database, query } }) };
  } catch (e) {
    return { refusal: e.message };
  }
}

describe("the statements of Query languages", () => {
  before(async () => {
    // telegraf holds cpu points of the last minutes, so that the time-bound examples find rows.
    influxInsert("cpu,host=a usage_idle=97.5", "telegraf");
    influxInsert("cpu,host=b usage_idle=91.25", "telegraf");
    await call("create_connection", { config: { ...influxConnection("manual-influx"), database: "telegraf" } });
    await call("create_connection", { config: { ...v2Connection("manual-v2"), v2Config: { ...v2Connection("x").v2Config, bucket: "telegraf" } } });
    await call("create_connection", {
      config: { ...v2Connection("manual-v3"), name: "fake 3.x", version: "3.x", port: Number(env("QV_V3_PORT")), database: env("QV_V2_BUCKET") },
    });
    await call("create_connection", { config: iotdbConnection("manual-iotdb") });
    for (const id of ["manual-influx", "manual-v2", "manual-v3", "manual-iotdb"]) await call("connect_to_database", { connectionId: id });
  });

  it("InfluxQL: each statement is answered by influxd, the time-bound ones with rows", async () => {
    const list = statements(block("InfluxQL"));
    assert.equal(list.length, 5);
    for (const q of list) {
      const { answer, refusal } = await run("manual-influx", "telegraf", q);
      assert.equal(refusal, undefined, q);
      const rows = answer.results.flatMap((r) => r.series ?? []).reduce((n, s) => n + (s.values?.length ?? 0), 0);
      assert.ok(rows > 0, `${q}: no rows`);
    }
    // Several statements separated by ";" run together, each with its own result.
    const { answer } = await run("manual-influx", "telegraf", block("InfluxQL"));
    assert.equal(answer.results.length, 5);
  });

  it("Flux: the program reaches the 2.x server's query endpoint as written", async () => {
    const program = block("Flux");
    await fetch(`http://127.0.0.1:${env("QV_V2_PORT")}/__control`, { method: "POST", body: JSON.stringify({ clear_requests: true }) });
    await run("manual-v2", "telegraf", program);
    const sent = await (await fetch(`http://127.0.0.1:${env("QV_V2_PORT")}/__requests`)).json();
    const query = sent.find((r) => r.path === "/api/v2/query");
    assert.ok(query, "no Flux query reached the server");
    assert.ok(query.body.includes(JSON.stringify(program).slice(1, -1)) || query.body.includes(program), query.body);
  });

  it("SQL: each statement reaches the 3.x server as written", async () => {
    for (const q of statements(block("SQL"))) {
      await fetch(`http://127.0.0.1:${env("QV_V3_PORT")}/__control`, { method: "POST", body: JSON.stringify({ clear_requests: true }) });
      const outcome = await run("manual-v3", env("QV_V2_BUCKET"), q);
      const sent = await (await fetch(`http://127.0.0.1:${env("QV_V3_PORT")}/__requests`)).json();
      const texts = sent.map((r) => {
        try {
          return JSON.parse(r.body || "{}").q;
        } catch {
          return undefined;
        }
      });
      assert.ok(texts.includes(q) || sent.some((r) => r.params?.some(([k, v]) => k === "q" && v === q)), `${q} was not sent as written: ${JSON.stringify(texts)} ${JSON.stringify(outcome).slice(0, 400)}`);
    }
  });

  it("IoTDB statements are sent as written", async () => {
    const heading = queryBlocks.find((b) => b.heading.startsWith("IoTDB")).heading;
    for (const q of statements(block(heading))) {
      const outcome = await run("manual-iotdb", null, q);
      await until(() => readFileSync(env("QV_IOTDB_RECORD"), "utf8").split("\n").some((l) => l.includes(JSON.stringify(q).slice(1, -1))), `${q} to reach the server (${JSON.stringify(outcome).slice(0, 300)})`);
    }
  });

  it("refuses before sending what \"Before a statement runs\" lists, on every kind of server", async () => {
    const section = english("query-languages").split("## Before a statement runs")[1];
    const names = inline(section).filter((c) => /^[A-Z]+\($/.test(c));
    assert.deepEqual(names, ["AVG(", "AVERAGE(", "STDEV(", "VAR(", "MEAN(", "STDDEV(", "VARIANCE("]);
    const instead = { "AVG(": "MEAN(", "AVERAGE(": "MEAN(", "STDEV(": "STDDEV(", "VAR(": "VARIANCE(" };
    for (const [connection, database] of [["manual-influx", "telegraf"], ["manual-v3", env("QV_V2_BUCKET")], ["manual-iotdb", null]])
      for (const [name, replacement] of Object.entries(instead)) {
        const { refusal } = await run(connection, database, `SELECT ${name.toLowerCase()}usage_idle) FROM cpu`);
        assert.ok(refusal?.includes(`将 ${name} 替换为 ${replacement}`), `${connection} ${name}: ${refusal}`);
      }
    for (const text of ["SELECT 1; DROP MEASUREMENT cpu", "TRUNCATE cpu", "SELECT 1; DELETE FROM cpu", "SELECT " + "x".repeat(10001)]) {
      const { refusal } = await run("manual-influx", "telegraf", text);
      assert.match(refusal ?? "", /查询验证失败/, text.slice(0, 40));
    }
    // the quoted example the page gives passes
    const quoted = inline(section).find((c) => c.startsWith("WHERE host = "));
    assert.equal((await run("manual-influx", "telegraf", `SELECT * FROM cpu ${quoted}`)).refusal, undefined, quoted);
    assert.match(section, /10,000 characters/);
    const longest = (n) => `SELECT * FROM cpu WHERE host != '${"x".repeat(n - 42)}' LIMIT 1`;
    assert.equal(longest(10000).length, 10000);
    assert.equal((await run("manual-influx", "telegraf", longest(10000))).refusal, undefined, "10,000 characters pass");
    assert.match((await run("manual-influx", "telegraf", longest(10001))).refusal ?? "", /10000/);
  });

  it("the dashboards' variable statement gives the hosts", async () => {
    const q = inline(english("dashboards")).find((c) => c.startsWith("SHOW TAG VALUES"));
    const { answer } = await run("manual-influx", "telegraf", q);
    const values = answer.results[0].series[0].values.map((r) => r[r.length - 1]);
    assert.deepEqual(values.sort(), ["a", "b"]);
  });
});

describe("the keyboard shortcuts page", () => {
  it("lists every default shortcut of the core, with its keys, and no other", async () => {
    for (const lang of ["en-US", "zh-CN"]) {
      const table = page(lang, "shortcuts").split("\n\n## ")[0];
      const keys = [];
      for (const row of table.split("\n").filter((l) => /^\| [^-|]/.test(l)).slice(1)) {
        const cell = row.split("|")[1].trim();
        const range = /^Ctrl\+(\d) … Ctrl\+(\d)$/.exec(cell);
        if (range) for (let i = Number(range[1]); i <= Number(range[2]); i++) keys.push(`Ctrl+${i}`);
        else keys.push(...cell.split(/(?:, |、)(?=Ctrl|Shift|Alt|F\d)/));
      }
      const defaults = (await call("get_default_shortcuts")).map((s) => s.keys.join("+"));
      assert.deepEqual([...keys].sort(), [...defaults].sort(), lang);
    }
  });
});

describe("the examples of Import and export and Getting started", () => {
  it("writes the line protocol example and reads it back", async () => {
    const line = inline(english("import-export")).find((c) => c.startsWith("cpu,"));
    const result = await call("write_data", { request: { connection_id: "manual-influx", database: "telegraf", measurement: "cpu", format: "LineProtocol", data: line } });
    assert.equal(result.success, true, JSON.stringify(result));
    const rows = seriesValues(influxCli(`SELECT usage FROM cpu WHERE host = 'a' AND time = 1700000000000000000`, "telegraf"));
    assert.equal(rows.length, 1);
    assert.equal(rows[0][1], 0.5);
  });

  it("keeps every digit of the integer beyond 2^53", async () => {
    const big = inline(english("getting-started")).find((c) => /^\d{19}$/.test(c));
    influxInsert(`big,host=a n=${big}i 1700000000000000000`, "telegraf");
    const res = await fetch(`${origin()}/ipc/execute_query`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${token()}` },
      body: JSON.stringify({ request: { connectionId: "manual-influx", database: "telegraf", query: "SELECT n FROM big" } }),
    });
    assert.match(await res.text(), new RegExp(`[\\[,]${big}[\\],]`));
  });

  it("exports JSON as the format table says: an array of rows, each the values in the columns' order", async () => {
    const row = /^\| JSON \| (.*) \|$/m;
    assert.match(english("import-export"), row);
    assert.match(page("zh-CN", "import-export"), row);
    influxInsert(`exported,host=a v=1.5,s="x" 1700000000000000000`, "telegraf");
    influxInsert(`exported,host=b v=2.5,s="y" 1700000001000000000`, "telegraf");
    const dir = mkdtempSync(join(tmpdir(), "qv-manual-export-"));
    try {
      const file = join(dir, "rows.json");
      const query = "SELECT v, s, host FROM exported";
      const result = await call("export_query_data", { request: { connection_id: "manual-influx", database: "telegraf", query, format: "Json", file_path: file } });
      assert.equal(result.success, true, JSON.stringify(result));
      const answer = await call("execute_query", { request: { connectionId: "manual-influx", database: "telegraf", query } });
      assert.equal(seriesValues(answer).length, 2, JSON.stringify(answer));
      assert.deepEqual(JSON.parse(readFileSync(file, "utf8")), seriesValues(answer));
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe("The command channel", () => {
  before(async () => {
    // the connection the page's examples name
    await call("create_connection", { config: { ...influxConnection("local"), database: "telegraf" } });
    await call("connect_to_database", { connectionId: "local" });
  });

  it("answers the curl call as the page writes it", () => {
    const curl = blocks(english("command-channel")).find((b) => b.code.startsWith("curl")).code;
    const out = execFileSync("/bin/bash", ["-c", curl], { env: { ...process.env, TOKEN: token(), PORT: new URL(origin()).port }, encoding: "utf8" });
    const policies = JSON.parse(out);
    assert.ok(Array.isArray(policies) && policies.some((p) => p.name === "autogen"), out);
  });

  it("answers 200, 400 in the program's words and 404 as the page says", async () => {
    const post = (command, args) =>
      fetch(`${origin()}/ipc/${command}`, { method: "POST", headers: { "Content-Type": "application/json", Authorization: `Bearer ${token()}` }, body: JSON.stringify(args) });
    assert.equal((await post("get_connections", {})).status, 200);
    const refused = await post("connect_to_database", { connectionId: "nowhere" });
    assert.equal(refused.status, 400);
    assert.equal(typeof (await refused.json()), "string");
    // the page's own example of a refusal
    const [, example, command] = /`"([^"`]+)"` from `(\w+)`/.exec(english("command-channel"));
    const missing = await post(command, { connectionId: example.split(": ").pop() });
    assert.equal(missing.status, 400);
    assert.equal(await missing.json(), example);
    assert.equal((await post("no_such_command", {})).status, 404);
  });

  it("runs the commands it lists first with the arguments it names", async () => {
    const table = english("command-channel").split("\n").filter((l) => /^\| `\w+` \|/.test(l));
    assert.equal(table.length, 6);
    const values = { connectionId: "local", database: "telegraf", limit: 5, offset: 0, request: { connectionId: "local", database: "telegraf", query: "SHOW MEASUREMENTS" } };
    for (const row of table) {
      const [, command, args] = /^\| `(\w+)` \| ([^|]+) \|/.exec(row);
      const named = [...args.matchAll(/`(\w+)`/g)].map((m) => m[1]).filter((n) => n in values && !(n === "connectionId" && args.includes("request")) && !["query"].includes(n));
      const body = Object.fromEntries(named.map((n) => [n, values[n]]));
      const answer = await call(command, body);
      if (command === "get_connections") assert.ok(answer.every((c) => !c.password || c.password === "" || c.password === "********"), "a secret came back");
      if (command === "connect_to_database") assert.equal(answer, null);
      if (command === "execute_query") assert.ok(answer.results.length > 0);
      if (command === "get_query_history") assert.ok(answer.length > 0 && answer.every((h, i) => i === 0 || answer[i - 1].executed_at >= h.executed_at), "newest first");
    }
  });

  it("sends a menu action on the events socket as the page describes", async () => {
    const events = await openEvents(`/events?window=main&token=${token()}`);
    try {
      const res = await fetch(`${origin()}/menu/about`, { method: "POST", headers: { Authorization: `Bearer ${token()}` } });
      assert.equal(res.status, 200);
      const message = await until(() => events.messages.map((m) => JSON.parse(m)).find((e) => e.event === "menu-action"), "the menu action");
      assert.deepEqual(Object.keys(message).sort(), ["event", "payload"]);
      assert.equal(JSON.stringify(message.payload).includes("about"), true, JSON.stringify(message));
    } finally {
      events.close();
    }
  });
});

/** A WebSocket client of the least kind: the handshake, then the server's text frames as they come. */
function openEvents(path) {
  return new Promise((resolve, reject) => {
    const key = randomBytes(16).toString("base64");
    const req = request(origin() + path, { headers: { Connection: "Upgrade", Upgrade: "websocket", "Sec-WebSocket-Version": "13", "Sec-WebSocket-Key": key } });
    req.on("response", (r) => reject(new Error(`no upgrade: ${r.statusCode}`)));
    req.on("error", reject);
    req.on("upgrade", (res, socket) => {
      const messages = [];
      let buffer = Buffer.alloc(0);
      socket.on("data", (chunk) => {
        buffer = Buffer.concat([buffer, chunk]);
        for (;;) {
          if (buffer.length < 2) return;
          let length = buffer[1] & 0x7f;
          let at = 2;
          if (length === 126) [length, at] = [buffer.readUInt16BE(2), 4];
          else if (length === 127) [length, at] = [Number(buffer.readBigUInt64BE(2)), 10];
          if (buffer.length < at + length) return;
          if ((buffer[0] & 0x0f) === 1) messages.push(buffer.subarray(at, at + length).toString("utf8"));
          buffer = buffer.subarray(at + length);
        }
      });
      resolve({ messages, close: () => socket.destroy() });
    });
    req.end();
  });
}
