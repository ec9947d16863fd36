// The Chinese page on a machine whose only fonts are DejaVu: Chromium runs with FONTCONFIG_FILE
// naming a fontconfig file that lists only the DejaVu folder, so that every Chinese character
// the page draws can come only from the interface's own embedded CJK face. The face the core
// serves covers every character of the Chinese catalogues; on each main screen the browser
// reports that the embedded faces, and no font of the system, drew every element holding
// Chinese text; document.fonts has the CJK face loaded. A picture of each screen is kept.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe } from "node:test";
import { call, env, openPage, origin, screenshot, setLanguage, stepWithScreenshot, token } from "./lib.mjs";

const it = stepWithScreenshot("failed-fonts-");
const work = join(env("QV_EXPORT_DIR"), "fonts-dejavu-only");
const catalogues = new URL("../locales/zh-CN/", import.meta.url).pathname;
const FACE = "Quorvanta CJK";
// Anything from the CJK radicals on, as the build's subset takes it.
const isCjk = (ch) => ch.codePointAt(0) >= 0x2e80;

// A fontconfig file with the DejaVu folder as its only font folder, its cache in this run's folder.
function dejavuOnly() {
  mkdirSync(join(work, "cache"), { recursive: true });
  const file = join(work, "fonts.conf");
  writeFileSync(
    file,
    `<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <dir>/usr/share/fonts/truetype/dejavu</dir>
  <cachedir>${join(work, "cache")}</cachedir>
</fontconfig>
`,
  );
  return file;
}

function python(code, ...args) {
  const r = spawnSync("/usr/bin/python3", ["-c", code, ...args], { encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout;
}

// Every element on screen whose own text holds a CJK character, and the fonts the browser drew
// its text with (CSS.getPlatformFontsForNode).
async function facesOfChineseText(page, cdp) {
  const texts = await page.evaluate(() => {
    for (const el of document.querySelectorAll("[data-qv-cjk]")) el.removeAttribute("data-qv-cjk");
    const out = [];
    for (const el of document.body.querySelectorAll("*")) {
      const own = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.data).join("");
      if (![...own].some((c) => c.codePointAt(0) >= 0x2e80)) continue;
      if (el.getClientRects().length === 0 || getComputedStyle(el).visibility !== "visible") continue;
      el.setAttribute("data-qv-cjk", String(out.length));
      out.push(own.trim());
    }
    return out;
  });
  const { root } = await cdp.send("DOM.getDocument", { depth: 0 });
  const { nodeIds } = await cdp.send("DOM.querySelectorAll", { nodeId: root.nodeId, selector: "[data-qv-cjk]" });
  const seen = [];
  for (const nodeId of nodeIds) {
    const { attributes } = await cdp.send("DOM.getAttributes", { nodeId });
    const index = Number(attributes[attributes.indexOf("data-qv-cjk") + 1]);
    const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
    seen.push({ text: texts[index], fonts });
  }
  return seen;
}

describe("the Chinese page with only DejaVu installed", () => {
  let browser;
  let page;
  let cdp;
  let faceFamily;

  before(async () => {
    const config = dejavuOnly();
    // The browser's fontconfig sees DejaVu and nothing else: no face of the system has Chinese.
    const listed = spawnSync("fc-list", ["--format", "%{family}\n"], { encoding: "utf8", env: { ...process.env, FONTCONFIG_FILE: config } });
    assert.equal(listed.status, 0, listed.stderr);
    const families = [...new Set(listed.stdout.split("\n").filter(Boolean))];
    assert.ok(families.length > 0 && families.every((f) => f.startsWith("DejaVu")), `fonts seen: ${families.join("; ")}`);
    const chinese = spawnSync("fc-list", [":lang=zh"], { encoding: "utf8", env: { ...process.env, FONTCONFIG_FILE: config } });
    assert.equal(chinese.stdout.trim(), "", "a face with Chinese is visible");

    await setLanguage("zh-CN");
    ({ browser, page } = await openPage("browser-fonts-dejavu-only", { timeout: 20000, step: it, env: { FONTCONFIG_FILE: config } }));
    cdp = await page.context().newCDPSession(page);
    await cdp.send("DOM.enable");
    await cdp.send("CSS.enable");
  });
  after(async () => {
    await call("save_language_preference", { language: "en-US" }).catch(() => {});
    if (browser) await browser.close();
  });

  it("serves a CJK face that covers every character of the Chinese catalogues", async () => {
    const res = await fetch(`${origin()}/fonts/quorvanta-cjk.ttf`, { headers: { Authorization: `Bearer ${token()}` } });
    assert.equal(res.status, 200);
    const file = join(work, "quorvanta-cjk.ttf");
    writeFileSync(file, Buffer.from(await res.arrayBuffer()));
    const face = JSON.parse(
      python(
        "import sys, json; from fontTools.ttLib import TTFont; f = TTFont(sys.argv[1]); print(json.dumps({'family': f['name'].getDebugName(1), 'cmap': sorted(f.getBestCmap())}))",
        file,
      ),
    );
    faceFamily = face.family;
    const have = new Set(face.cmap);
    const wanted = new Set();
    for (const name of readdirSync(catalogues)) for (const ch of readFileSync(join(catalogues, name), "utf8")) if (isCjk(ch)) wanted.add(ch);
    assert.ok(wanted.size > 500, `only ${wanted.size} characters in the catalogues`);
    const missing = [...wanted].filter((ch) => !have.has(ch.codePointAt(0)));
    assert.equal(missing.join(""), "", `${missing.length} catalogue characters are not in the face`);
  });

  it("draws every Chinese text of the main screens with the embedded faces", async () => {
    await page.getByRole("menubar").waitFor();
    await page.getByText("欢迎使用 Quorvanta").waitFor();
    const bar = page.getByRole("navigation", { name: "功能区" });
    const areas = bar.getByRole("button");
    const names = [];
    for (let i = 0; i < (await areas.count()); i++) names.push(await areas.nth(i).getAttribute("aria-label"));
    assert.ok(names.length >= 6, `areas: ${names.join(", ")}`);

    const screens = [{ name: "welcome", open: async () => {} }];
    for (const name of names) screens.push({ name, open: () => bar.getByRole("button", { name, exact: true }).click() });
    const offenders = [];
    let checked = 0;
    for (const [n, screen] of screens.entries()) {
      await screen.open();
      await page.evaluate(() => document.fonts.ready);
      // A moment for the screen's answers from the core to be drawn.
      await new Promise((r) => setTimeout(r, 400));
      await page.evaluate(() => document.fonts.ready);
      await screenshot(page, `zh-CN-dejavu-only-${String(n).padStart(2, "0")}`);
      for (const { text, fonts } of await facesOfChineseText(page, cdp)) {
        if (fonts.length === 0) continue;
        checked++;
        const foreign = fonts.filter((f) => !f.isCustomFont).map((f) => f.familyName);
        if (foreign.length || !fonts.some((f) => f.familyName === faceFamily)) offenders.push(`${screen.name}: "${text}" drawn with ${fonts.map((f) => `${f.familyName}${f.isCustomFont ? " (embedded)" : ""} ×${f.glyphCount}`).join(", ")}`);
      }
    }
    assert.ok(checked > 50, `only ${checked} Chinese texts were checked`);
    assert.deepEqual(offenders, []);
    const loaded = await page.evaluate(() => [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family.replace(/"/g, "")));
    assert.ok(loaded.includes(FACE), `loaded faces: ${loaded.join(", ")}`);
  });
});
