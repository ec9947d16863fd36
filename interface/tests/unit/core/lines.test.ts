// The answer in lines: read from bytes in any cutting, and through the channel as it comes.
import { describe, expect, it } from "vitest";
import { LineReader } from "../../../src/core/lines";
import { Channel, CommandError } from "../../../src/core/channel";
import { ExactNumber } from "../../../src/core/json";

// Escapes, a surrogate pair written raw and escaped, two- and three-byte characters, a number
// past 2^53, a nanosecond time as an integer, -0, a decimal and an exponent.
const FIXTURE =
  '{"series":{"statement":0,"name":"cpu","tags":{"host":"é-1"},"columns":["time","n","s"]}}\n' +
  '{"values":[[1700000000123456789,9007199254740993,"tab\\there \\"q\\" \\\\ \\n 😀 \\ud83d\\ude00"],[-0,12.5,"日本語"],[1e-7,-9223372036854775808,null]]}\n' +
  '{"error":{"statement":1,"text":"measurement not found: ✗"}}\n' +
  '{"end":{"rowCount":3,"executionTime":4,"sqlType":"SELECT","statements":2}}\n';
const BYTES = new TextEncoder().encode(FIXTURE);

function readPieces(cuts: number[]): unknown[] {
  const out: unknown[] = [];
  const r = new LineReader((v) => out.push(v));
  let at = 0;
  for (const c of [...cuts, BYTES.length]) {
    r.push(BYTES.slice(at, c));
    at = c;
  }
  expect(r.finish()).toBe(false);
  return out;
}

describe("line reader", () => {
  const whole = readPieces([]);

  it("reads each line with every digit kept", () => {
    expect(whole).toHaveLength(4);
    const rows = (whole[1] as { values: unknown[][] }).values;
    expect(rows[0]).toEqual([new ExactNumber("1700000000123456789"), new ExactNumber("9007199254740993"), 'tab\there "q" \\ \n 😀 😀']);
    expect(Object.is(rows[1][0], -0)).toBe(true);
    expect(rows[1][2]).toBe("日本語");
    expect(rows[2][1]).toEqual(new ExactNumber("-9223372036854775808"));
    expect((whole[0] as { series: { tags: unknown } }).series.tags).toEqual({ host: "é-1" });
  });

  it("gives the same lines for the body cut at every byte, and in three pieces at many places", () => {
    // Each reading as one text (exact numbers by their digits, -0 apart from 0), so that the
    // thousands of cuttings compare as strings and the ones that differ are named together.
    const shown = (lines: unknown[]) =>
      JSON.stringify(lines, (_k, v) => (v instanceof ExactNumber ? `exact ${v.text}` : Object.is(v, -0) ? "-0" : v));
    const expected = shown(whole);
    const differ: string[] = [];
    for (let c = 1; c < BYTES.length; c++) if (shown(readPieces([c])) !== expected) differ.push(`${c}`);
    for (let a = 1; a < BYTES.length; a += 7)
      for (let b = a + 1; b < BYTES.length; b += 5) if (shown(readPieces([a, b])) !== expected) differ.push(`${a},${b}`);
    expect(differ).toEqual([]);
    expect(expected).toContain('"exact 9007199254740993"');
    expect(expected).toContain('"-0"');
  });

  it("tells a body cut inside a line from one whose last line lacks only its newline", () => {
    const out: unknown[] = [];
    const cut = new LineReader((v) => out.push(v));
    cut.push(new TextEncoder().encode('{"values":[[1]]}\n{"values":[[2'));
    expect({ cut: cut.finish(), lines: out }).toEqual({ cut: true, lines: [{ values: [[1]] }] });
    const ended = new LineReader((v) => out.push(v));
    ended.push(new TextEncoder().encode('{"end":{"rowCount":1}}\r'));
    expect(ended.finish()).toBe(false);
    expect(out[1]).toEqual({ end: { rowCount: 1 } });
  });
});

/** A fetch answering with a body sent in the given pieces; `hold` keeps it open after them. */
function streaming(pieces: string[], opts: { status?: number; type?: string; hold?: boolean; fail?: boolean } = {}) {
  const seen: { body: unknown; signal: AbortSignal | null; cancelled: boolean }[] = [];
  const fetcher = async (_url: string, init: RequestInit) => {
    const entry = { body: JSON.parse(String(init.body)), signal: init.signal ?? null, cancelled: false };
    seen.push(entry);
    const enc = new TextEncoder();
    let i = 0;
    const body = new ReadableStream<Uint8Array>({
      pull(ctl) {
        if (i < pieces.length) return ctl.enqueue(enc.encode(pieces[i++]));
        if (opts.fail) return ctl.error(new TypeError("network error"));
        if (!opts.hold) ctl.close();
        return new Promise(() => undefined);
      },
      cancel() {
        entry.cancelled = true;
      },
    });
    return new Response(body, { status: opts.status ?? 200, headers: { "Content-Type": opts.type ?? "application/x-ndjson; charset=utf-8" } });
  };
  return { seen, channel: new Channel({ origin: "http://127.0.0.1:1", token: "t", window: "main" }, fetcher) };
}

describe("a command answered in lines", () => {
  const read = async (ch: Channel, signal?: AbortSignal) => {
    const lines: unknown[] = [];
    const wholes: unknown[] = [];
    const out = await ch.callLines("execute_query", { request: {}, form: "series" }, { line: (v) => lines.push(v), whole: (v) => wholes.push(v) }, { signal });
    return { ...out, lines, wholes };
  };

  it("hands each line on as its piece comes, and the whole form to its own reader", async () => {
    const s = streaming(['{"series":{"statement":0,"na', 'me":"m","columns":["a"]}}\n{"values":[[1],[2]]}\n', '{"end":{"rowCount":2}}\n']);
    expect(await read(s.channel)).toEqual({
      cut: false,
      lines: [{ series: { statement: 0, name: "m", columns: ["a"] } }, { values: [[1], [2]] }, { end: { rowCount: 2 } }],
      wholes: [],
    });
    expect(s.seen[0].body).toEqual({ request: {}, form: "series" });
    const full = streaming(['{"results":[],"rowCount":0}'], { type: "application/json" });
    expect(await read(full.channel)).toEqual({ cut: false, lines: [], wholes: [{ results: [], rowCount: 0 }] });
  });

  it("reports an error answer as the command's error, and a broken body as cut", async () => {
    const refused = streaming([JSON.stringify("未知的连接")], { status: 400, type: "application/json" });
    const e = await read(refused.channel).catch((x: unknown) => x);
    expect(e).toBeInstanceOf(CommandError);
    expect({ status: (e as CommandError).status, text: (e as CommandError).message }).toEqual({ status: 400, text: "未知的连接" });
    const broken = await read(streaming(['{"values":[[1]]}\n{"valu'], { fail: true }).channel);
    expect({ cut: broken.cut, lines: broken.lines }).toEqual({ cut: true, lines: [{ values: [[1]] }] });
  });

  it("a stop ends the reading at once and cancels the body", async () => {
    const s = streaming(['{"values":[[1]]}\n'], { hold: true });
    const stop = new AbortController();
    const lines: unknown[] = [];
    const run = s.channel.callLines("execute_query", {}, { line: (v) => (lines.push(v), stop.abort()), whole: () => undefined }, { signal: stop.signal });
    await expect(run).rejects.toMatchObject({ name: "AbortError" });
    expect({ lines, cancelled: s.seen[0].cancelled }).toEqual({ lines: [{ values: [[1]] }], cancelled: true });
  });
});
