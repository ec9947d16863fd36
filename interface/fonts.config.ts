// The interface's own fonts, made when the interface is built (nothing built is kept in git):
// a UI face and a monospace face for Latin text, and a CJK face cut down to the characters the
// catalogues and the user manual use, so that every label draws on a machine without a CJK font.
// The sources are Debian's font packages, cut with fontTools' subsetter (python3-fonttools).
// A cut takes seconds; given a cache folder, a face is cut again only when what it is cut from
// changed (the characters the texts hold, the source face, this file, the subsetter's release).
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";

export interface FontJob {
  /** File name under /fonts/. */
  file: string;
  /** Candidates for the source face: [path, index in a collection]. */
  sources: [string, number][];
  /** The characters kept: a unicode list for the subsetter (with `symbols`, also the characters
   * below the CJK blocks that the texts hold, those the face has), or the texts' own CJK characters. */
  unicodes?: string;
  symbols?: boolean;
  text?: boolean;
}

const LATIN = "U+0020-007E,U+00A0-024F,U+0300-036F,U+2000-206F,U+20AC,U+2100-215F,U+2190-21FF,U+2212,U+2260-2265,U+22EF,U+25A0-25FF,U+2600-26FF,U+2713-2717";

export const FONT_JOBS: FontJob[] = [
  { file: "quorvanta-ui.ttf", sources: [["/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0]], unicodes: LATIN, symbols: true },
  { file: "quorvanta-mono.ttf", sources: [["/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", 0]], unicodes: LATIN, symbols: true },
  {
    file: "quorvanta-cjk.ttf",
    sources: [
      ["/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 2],
      ["/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", 0],
    ],
    text: true,
  },
];

function filesUnder(dir: string): string[] {
  if (!existsSync(dir)) return [];
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    return statSync(p).isDirectory() ? filesUnder(p) : [p];
  });
}

function textFiles(root: string): string[] {
  return [...filesUnder(join(root, "locales")), ...filesUnder(join(root, "user-docs")), join(root, "index.html")];
}

/** The symbols between Latin and the CJK blocks that the texts hold (arrows, "⋯", "⚙"), as a unicode list. */
export function symbolCharacters(root: string): string {
  const codes = new Set<number>();
  for (const f of textFiles(root)) for (const ch of readFileSync(f, "utf8")) if (ch.codePointAt(0)! > 0x7e && ch.codePointAt(0)! < 0x2e80) codes.add(ch.codePointAt(0)!);
  return [...codes].sort((a, b) => a - b).map((c) => "U+" + c.toString(16).toUpperCase().padStart(4, "0")).join(",");
}

/** Every character outside Latin that the catalogues and the user manual hold (and the start page). */
export function interfaceCharacters(root: string): string {
  const chars = new Set<string>();
  for (const f of textFiles(root)) for (const ch of readFileSync(f, "utf8")) if (ch.codePointAt(0)! >= 0x2e80) chars.add(ch);
  // the full-width punctuation and the CJK symbols any Chinese text may use
  for (let c = 0x3000; c <= 0x303f; c++) chars.add(String.fromCodePoint(c));
  for (let c = 0xff01; c <= 0xff5e; c++) chars.add(String.fromCodePoint(c));
  return [...chars].sort().join("");
}

/** A Python with fontTools, and fontTools' release. */
function python(): { path: string; release: string } {
  for (const p of [process.env.QV_PYTHON, "/usr/bin/python3", "python3"]) {
    if (!p) continue;
    const r = spawnSync(p, ["-c", "import fontTools, fontTools.subset; print(fontTools.version)"], { encoding: "utf8" });
    if (r.status === 0) return { path: p, release: r.stdout.trim() };
  }
  throw new Error("interface fonts: no Python with fontTools found (Debian: python3-fonttools; scripts/install-deps installs it)");
}

/**
 * Makes the fonts into `outDir`; returns the files written. With `cache`, a face whose inputs are
 * those of a face cut before is copied from there, and a face cut anew replaces its older cut.
 */
export function buildFonts(root: string, outDir: string, cache?: string): string[] {
  mkdirSync(outDir, { recursive: true });
  if (cache) mkdirSync(cache, { recursive: true });
  const py = python();
  const textFile = join(outDir, ".characters.txt");
  const written: string[] = [];
  for (const job of FONT_JOBS) {
    const source = job.sources.find(([p]) => existsSync(p));
    if (!source) throw new Error(`interface fonts: none of ${job.sources.map(([p]) => p).join(", ")} is installed (scripts/install-deps installs them)`);
    const args = ["-m", "fontTools.subset", source[0], `--font-number=${source[1]}`, "--layout-features=*", "--no-hinting", "--desubroutinize", "--name-IDs=0,1,2,3,4,5,6"];
    const characters = job.text ? interfaceCharacters(root) : [job.unicodes, job.symbols ? symbolCharacters(root) : ""].filter(Boolean).join(",");
    const output = join(outDir, job.file);
    const cut = (target: string): void => {
      const r = spawnSync(py.path, [...args, `--output-file=${target}`, job.text ? `--text-file=${textFile}` : `--unicodes=${characters}`], { encoding: "utf8" });
      if (r.status !== 0) throw new Error(`interface fonts: subsetting ${source[0]} failed: ${r.stderr}`);
    };
    if (job.text) writeFileSync(textFile, characters);
    if (!cache) {
      cut(output);
    } else {
      const face = statSync(source[0]);
      const key = createHash("sha256")
        .update(JSON.stringify([readFileSync(new URL(import.meta.url), "utf8"), py.release, face.size, face.mtimeMs, args, characters]))
        .digest("hex")
        .slice(0, 32);
      const kept = join(cache, `${job.file}.${key}`);
      if (!existsSync(kept)) {
        cut(`${kept}.tmp`);
        renameSync(`${kept}.tmp`, kept);
        for (const n of readdirSync(cache)) if (n.startsWith(job.file + ".") && join(cache, n) !== kept) rmSync(join(cache, n), { force: true });
      }
      copyFileSync(kept, output);
    }
    written.push(job.file);
  }
  return written;
}
