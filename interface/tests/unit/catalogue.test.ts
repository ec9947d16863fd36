// The message catalogues: the same keys in both languages, every key the code names present,
// and no visible text written into the code itself.
import { describe, expect, it } from "vitest";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";

const root = join(__dirname, "../..");
const languages = ["zh-CN", "en-US"];

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    return statSync(p).isDirectory() ? files(p) : [p];
  });
}

function catalogue(lang: string): Record<string, Record<string, string>> {
  const out: Record<string, Record<string, string>> = {};
  for (const f of readdirSync(join(root, "locales", lang))) out[f.replace(/\.json$/, "")] = JSON.parse(readFileSync(join(root, "locales", lang, f), "utf8"));
  return out;
}

const sources = files(join(root, "src")).filter((f) => /\.(ts|tsx)$/.test(f));
// Comments are no visible text.
const code = (f: string) => readFileSync(f, "utf8").replace(/\/\*[\s\S]*?\*\//g, "").replace(/(^|[^:"'`])\/\/.*$/gm, "$1");

describe("catalogues", () => {
  it("hold the same areas and keys in both languages, none empty", () => {
    const [zh, en] = languages.map(catalogue);
    expect(Object.keys(zh).sort()).toEqual(Object.keys(en).sort());
    for (const area of Object.keys(zh)) {
      expect(Object.keys(zh[area]).sort(), area).toEqual(Object.keys(en[area]).sort());
      for (const [k, v] of [...Object.entries(zh[area]), ...Object.entries(en[area])]) expect(v.trim(), `${area}.${k}`).not.toBe("");
    }
  });

  it("hold every key the code names, with the same placeholders in both languages", () => {
    const [zh, en] = languages.map(catalogue);
    const missing: string[] = [];
    for (const f of sources)
      for (const m of code(f).matchAll(/\bt\("([a-z]+)\.([A-Za-z0-9_.]+)"/g)) {
        // A key that ends in a dot is the prefix of a family of keys chosen at run time.
        const present = (c: Record<string, Record<string, string>>) =>
          m[2].endsWith(".") ? Object.keys(c[m[1]] ?? {}).some((k) => k.startsWith(m[2])) : !!c[m[1]]?.[m[2]];
        if (!present(zh) || !present(en)) missing.push(`${m[1]}.${m[2]} (${f.slice(root.length)})`);
      }
    expect(missing).toEqual([]);
    const holes = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort().join(",");
    for (const area of Object.keys(zh)) for (const k of Object.keys(zh[area])) expect(holes(en[area][k]), `${area}.${k}`).toBe(holes(zh[area][k]));
  });

  // t() takes "key_one" for n = 1: "1 object", never "1 objects".
  it("write the noun after a count in the singular for one", () => {
    const en = catalogue("en-US");
    // counts that are never 1 where they stand (the first of more, a part of more, past 1,024)
    const never = new Set(["query.rowsCut", "system.logs.countTail", "storage.keyTooLong"]);
    const verbs = new Set(["is", "was", "has", "does", "needs", "belongs", "exists", "as", "s", "ms", "series"]);
    const wrong: string[] = [];
    for (const [area, texts] of Object.entries(en))
      for (const [key, text] of Object.entries(texts)) {
        if (key.endsWith("_one") || never.has(`${area}.${key}`)) continue;
        for (const m of text.matchAll(/\{(\w+)\}\s+(?:[a-z-]+\s+)?([a-z]+s)\b/g))
          if (!verbs.has(m[2]) && !(m[1] === "n" && texts[key + "_one"] !== undefined)) wrong.push(`${area}.${key}: ${text}`);
      }
    expect(wrong).toEqual([]);
  });

  it("are the only place of visible text: no Chinese text and no literal text in the markup of the code", () => {
    const found: string[] = [];
    for (const f of sources) {
      // Type arguments such as querySelector<HTMLElement> are no markup.
      const text = code(f).replace(/(\w)<[\w.]+(\[\])?(\s*\|\s*[\w.]+)*>/g, "$1");
      for (const m of text.matchAll(/[\u4e00-\u9fff]+/g)) {
        // The language menu names each language in itself.
        if (m[0] === "中文") continue;
        found.push(`${f.slice(root.length)}: ${m[0]}`);
      }
      if (!f.endsWith(".tsx")) continue;
      for (const m of text.matchAll(/>\s*([^<>{}\n]*[A-Za-z][^<>{}\n]*?)\s*</g)) {
        if (/^[\s=>&|?:().,;!+\-*/]*$/.test(m[1]) || /[=;(){}]|=>|&&/.test(m[1])) continue;
        found.push(`${f.slice(root.length)}: >${m[1]}<`);
      }
      for (const m of text.matchAll(/\b(aria-label|title|placeholder|label)="([^"]*[A-Za-z][^"]*)"/g)) {
        // An example value (an address, a region name) is the same in every language.
        if (m[1] === "placeholder" && /^[\w.:/-]+$/.test(m[2])) continue;
        found.push(`${f.slice(root.length)}: ${m[1]}="${m[2]}"`);
      }
    }
    expect(found).toEqual([]);
  });
});
