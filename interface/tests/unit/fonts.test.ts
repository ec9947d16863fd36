// The interface's own fonts, made as the build makes them: the CJK face draws every character of
// the catalogues and the user manual, the Latin faces every Latin character they hold, and the
// page's stacks name them before the system's fonts.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";
import { buildFonts, interfaceCharacters, symbolCharacters } from "../../fonts.config";

const root = join(__dirname, "../..");
let dir = "";

const dejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const faces = ["quorvanta-cjk.ttf", "quorvanta-ui.ttf", "quorvanta-mono.ttf"];
// The characters each font draws, read once for all the cases: a reader started per case would
// make each wait on the machine's speed.
const cmaps = new Map<string, Set<number>>();

function readCmaps(files: string[]): void {
  const py = ["/usr/bin/python3", "python3"].find((p) => spawnSync(p, ["-c", "import fontTools"], { stdio: "ignore" }).status === 0)!;
  const r = spawnSync(
    py,
    ["-c", "import sys, json; from fontTools.ttLib import TTFont; print(json.dumps({f: sorted(TTFont(f).getBestCmap()) for f in sys.argv[1:]}))", ...files],
    { encoding: "utf8", maxBuffer: 64 << 20 },
  );
  expect(r.status, r.stderr).toBe(0);
  for (const [file, codes] of Object.entries(JSON.parse(r.stdout) as Record<string, number[]>)) cmaps.set(file, new Set(codes));
}

function cmap(file: string): Set<number> {
  const have = cmaps.get(file);
  expect(have, file).toBeDefined();
  return have!;
}

function texts(dirName: string): string {
  const walk = (d: string): string[] => readdirSync(d).flatMap((n) => (statSync(join(d, n)).isDirectory() ? walk(join(d, n)) : [join(d, n)]));
  return walk(join(root, dirName)).map((f) => readFileSync(f, "utf8")).join("");
}

describe("embedded fonts", () => {
  beforeAll(() => {
    dir = mkdtempSync(join(tmpdir(), "qv-fonts-"));
    buildFonts(root, dir);
    readCmaps([...faces.map((f) => join(dir, f)), dejaVu]);
  }, 120_000);
  afterAll(() => rmSync(dir, { recursive: true, force: true }));

  it("has a CJK face with every character of the catalogues and the user manual", () => {
    const have = cmap(join(dir, "quorvanta-cjk.ttf"));
    const wanted = [...interfaceCharacters(root)].map((c) => c.codePointAt(0)!);
    expect(wanted.length).toBeGreaterThan(700);
    for (const c of "数据库查询执行失败，。") expect(wanted).toContain(c.codePointAt(0));
    const missing = wanted.filter((c) => c >= 0x4e00 && c <= 0x9fff && !have.has(c)).map((c) => String.fromCodePoint(c));
    expect(missing.join("")).toBe("");
  });

  it("has Latin UI and monospace faces with every Latin character the catalogues hold", () => {
    const latin = [...new Set(texts("locales"))].filter((c) => c >= " " && c <= "~").map((c) => c.codePointAt(0)!);
    for (const face of ["quorvanta-ui.ttf", "quorvanta-mono.ttf"]) {
      const have = cmap(join(dir, face));
      expect(latin.filter((c) => !have.has(c)).map((c) => String.fromCodePoint(c)).join(""), face).toBe("");
      expect(have.has(0x4e00), face).toBe(false);
    }
  });

  it("keeps in the Latin faces the symbols the texts use that DejaVu draws", () => {
    const symbols = symbolCharacters(root).split(",").map((u) => parseInt(u.slice(2), 16));
    for (const c of "⋯→…“") expect(symbols).toContain(c.codePointAt(0));
    const source = cmap(dejaVu);
    const have = cmap(join(dir, "quorvanta-ui.ttf"));
    const missing = symbols.filter((c) => source.has(c) && !have.has(c)).map((c) => String.fromCodePoint(c));
    expect(missing.join("")).toBe("");
    expect(have.has(0x22ef)).toBe(true);
    // The page lets the face draw them: each lies in the unicode-range of its @font-face.
    const css = readFileSync(join(root, "src/app/app.css"), "utf8");
    const range = /font-family: "Quorvanta UI";[^}]*unicode-range: ([^;]+);/.exec(css)![1];
    const spans = range.split(",").map((r) => r.trim().slice(2).split("-").map((x) => parseInt(x, 16)));
    const outside = symbols.filter((c) => have.has(c) && !spans.some(([a, b]) => c >= a && c <= (b ?? a))).map((c) => String.fromCodePoint(c));
    expect(outside.join("")).toBe("");
  });

  it("stays small once compressed, and the page names its faces first", () => {
    const packed = faces.reduce((n, f) => n + brotliCompressSync(readFileSync(join(dir, f)), { params: { [constants.BROTLI_PARAM_QUALITY]: 5 } }).length, 0);
    expect(packed).toBeLessThan(900 * 1024);
    const css = readFileSync(join(root, "src/app/app.css"), "utf8");
    expect(css).toMatch(/body \{ font: [^;]*"Quorvanta UI", "Quorvanta CJK", system-ui/);
    expect(css).toMatch(/--mono: "Quorvanta Mono", "Quorvanta CJK",/);
    for (const f of faces) expect(css).toContain(`url("/fonts/${f}")`);
  });
});

// The build keeps its cuts between runs; what it embeds must be what a cut made afresh gives.
describe("embedded fonts' cache", () => {
  let base = "";
  beforeAll(() => {
    base = mkdtempSync(join(tmpdir(), "qv-font-cache-"));
  });
  afterAll(() => rmSync(base, { recursive: true, force: true }));

  const kept = (cache: string): Map<string, number> => new Map(readdirSync(cache).map((n) => [n, statSync(join(cache, n)).mtimeMs]));

  it("cuts a face again only when the characters it is cut to change, and gives the bytes of a fresh cut", () => {
    const texts = join(base, "texts");
    const catalogue = join(texts, "locales/zh-CN/app.json");
    mkdirSync(join(texts, "locales/zh-CN"), { recursive: true });
    writeFileSync(join(texts, "index.html"), "<title>x</title>");
    writeFileSync(catalogue, JSON.stringify({ a: "数据 →" }));
    const cache = join(base, "cache");
    buildFonts(texts, join(base, "first"), cache);
    const first = kept(cache);
    expect([...first.keys()].map((n) => n.replace(/\.[0-9a-f]+$/, "")).sort()).toEqual([...faces].sort());

    // Nothing changed: every face comes from the cache, none is cut again.
    buildFonts(texts, join(base, "again"), cache);
    expect(kept(cache)).toEqual(first);
    for (const f of faces) expect(readFileSync(join(base, "again", f)).equals(readFileSync(join(base, "first", f))), f).toBe(true);

    // A CJK character more: the CJK face alone is cut again, and its older cut is dropped.
    writeFileSync(catalogue, JSON.stringify({ a: "数据库 →" }));
    buildFonts(texts, join(base, "changed"), cache);
    const changed = kept(cache);
    expect(changed.size).toBe(3);
    for (const [name, mtime] of first) expect(changed.get(name), name).toBe(name.startsWith("quorvanta-cjk.ttf.") ? undefined : mtime);

    buildFonts(texts, join(base, "fresh"));
    for (const f of faces) expect(readFileSync(join(base, "changed", f)).equals(readFileSync(join(base, "fresh", f))), f).toBe(true);
    expect(readFileSync(join(base, "changed/quorvanta-cjk.ttf")).equals(readFileSync(join(base, "first/quorvanta-cjk.ttf")))).toBe(false);
  }, 120_000);
});
