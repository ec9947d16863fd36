// The layers depend in one direction: core <- stores <- areas <- app; ui knows none of them.
import { describe, expect, it } from "vitest";
import { readdirSync, readFileSync, statSync } from "node:fs";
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
});
