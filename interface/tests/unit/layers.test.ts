// The layers depend in one direction: core <- stores <- areas <- app; ui knows none of them.
// Within areas/ and app/, only the api.ts files call the core, never the core's client, the
// channel or another area's api.ts. A view (a .tsx under areas/) draws and dispatches: it takes
// its area's state.ts, which alone (with the non-view modules) imports the area's api.ts.
// Dialogs live in their area's dialogs/, and README.md lists every area.
import { describe, expect, it } from "vitest";
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative, resolve, dirname } from "node:path";

const src = join(__dirname, "../../src");
const order = ["core", "stores", "areas", "app"];

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    return statSync(p).isDirectory() ? files(p) : /\.(ts|tsx)$/.test(n) ? [p] : [];
  });
}

const layerOf = (file: string) => relative(src, file).split(/[\\/]/)[0];

describe("layers", () => {
  it("import only from their own layer and the ones below", () => {
    const wrong: string[] = [];
    for (const f of files(src)) {
      const from = layerOf(f);
      // The entry point starts everything.
      if (!order.concat("ui").includes(from)) continue;
      for (const m of readFileSync(f, "utf8").matchAll(/from\s+"(\.[^"]+)"/g)) {
        const to = layerOf(resolve(dirname(f), m[1]));
        if (to === from || !order.concat("ui").includes(to)) continue;
        const ok = from === "ui" ? false : to === "ui" ? from !== "core" && from !== "stores" : order.indexOf(to) < order.indexOf(from);
        if (!ok) wrong.push(`${relative(src, f)} -> ${m[1]}`);
      }
    }
    expect(wrong).toEqual([]);
  });

  it("call the core from the areas and the frame only through their own api.ts", () => {
    const coreApi = join(src, "core", "api");
    const channel = join(src, "core", "channel");
    const wrong: string[] = [];
    for (const f of files(src)) {
      const parts = relative(src, f).split(/[\\/]/);
      if (parts[0] !== "areas" && parts[0] !== "app") continue;
      const home = parts[0] === "areas" ? join(src, "areas", parts[1]) : join(src, "app");
      const isApi = parts[parts.length - 1] === "api.ts";
      for (const m of readFileSync(f, "utf8").matchAll(/import\s+(type\s+)?[^;]*?from\s+"(\.[^"]+)"/g)) {
        const to = resolve(dirname(f), m[2]);
        // An api.ts reaches the core's client and takes the channel's types; a view neither.
        const ok =
          to === coreApi ? isApi : to === channel ? isApi && !!m[1] : /[\\/]api$/.test(to) ? dirname(to) === home : true;
        if (!ok) wrong.push(`${relative(src, f)} -> ${m[2]}`);
      }
    }
    expect(wrong).toEqual([]);
  });

  it("let a view under areas/ reach its area's api.ts only through its state.ts", () => {
    const wrong: string[] = [];
    for (const f of files(join(src, "areas"))) {
      const name = relative(src, f).split(/[\\/]/).join("/");
      if (!f.endsWith(".tsx")) continue;
      for (const m of readFileSync(f, "utf8").matchAll(/import\s+(type\s+)?[^;]*?from\s+"(\.[^"]+)"/g))
        if (/[\\/]api$/.test(resolve(dirname(f), m[2]))) wrong.push(`${name} -> ${m[2]}`);
    }
    expect(wrong).toEqual([]);
  });

  it("have no circle of imports", () => {
    // Type-only imports leave nothing in the built code; every other one is an edge.
    const known = new Set(files(src));
    const target = (f: string, m: string) =>
      ["", ".ts", ".tsx", "/index.ts", "/index.tsx"].map((e) => resolve(dirname(f), m) + e).find((p) => known.has(p));
    const edges = new Map<string, string[]>();
    for (const f of known)
      edges.set(f, [...readFileSync(f, "utf8").matchAll(/import\s+(type\s+)?[^;]*?from\s+"(\.[^"]+)"/g)].filter((m) => !m[1]).flatMap((m) => target(f, m[2]) ?? []));
    const circles: string[] = [];
    const state = new Map<string, "open" | "done">();
    const walk = (f: string, path: string[]) => {
      state.set(f, "open");
      for (const to of edges.get(f) ?? []) {
        if (state.get(to) === "open") circles.push([...path.slice(path.indexOf(to)), f, to].map((x) => relative(src, x)).join(" -> "));
        else if (!state.has(to)) walk(to, [...path, f]);
      }
      state.set(f, "done");
    };
    for (const f of known) if (!state.has(f)) walk(f, []);
    expect(circles).toEqual([]);
  });

  it("keep every area's dialogs in its dialogs/ folder, and the README's list names every area", () => {
    const areas = join(src, "areas");
    const misplaced = files(areas)
      .map((f) => relative(areas, f).split(/[\\/]/))
      .filter((p) => /Dialogs?\.tsx$/.test(p[p.length - 1]) && p[p.length - 2] !== "dialogs")
      .map((p) => p.join("/"));
    expect(misplaced).toEqual([]);
    const readme = readFileSync(join(__dirname, "../../README.md"), "utf8");
    // The list of areas follows the scheme, up to the next section.
    const from = readme.indexOf("this list names every area:");
    expect(from).toBeGreaterThan(0);
    const list = readme.slice(from, readme.indexOf("\n## ", from));
    const named = [...list.matchAll(/^- `([a-z]+)\/`:/gm)].map((m) => m[1]);
    const present = readdirSync(areas).filter((n) => statSync(join(areas, n)).isDirectory());
    expect(named.sort()).toEqual(present.sort());
  });

  it("have each test in a folder at the path of the file it tests", () => {
    // Tests of the interface as a whole (catalogues, fonts, texts, these layers) stay at the top.
    const tests = join(__dirname);
    const astray = files(tests)
      .map((f) => relative(tests, f))
      .filter((f) => /\.test\.tsx?$/.test(f) && /[\\/]/.test(f))
      .filter((f) => !["ts", "tsx"].some((e) => existsSync(join(src, f.replace(/\.test\.tsx?$/, "." + e)))));
    expect(astray).toEqual([]);
  });
});
