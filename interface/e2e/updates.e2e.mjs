// The updates screen in Chromium against the real core and the project's release feed: a check
// from the menu finds a release whose notes carry raw HTML (shown as text), a signed package is
// downloaded with the progress bar moving, a package signed by another key is refused in the
// core's words, a skipped version keeps the check at start quiet, a feed refusal is shown as
// the core words it, and "download and install" ends the program through a fake installer.
import assert from "node:assert/strict";
import { createHash, sign } from "node:crypto";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe } from "node:test";
import { call, env, openPage, origin, screenshot, setLanguage, stepWithScreenshot, until } from "./lib.mjs";

const it = stepWithScreenshot("failed-updates-", { timeout: 90000 });

const feed = env("QV_FEED");
const feedPath = env("QV_FEED_PATH");
const files = env("QV_UPDATE_FILES");
const keys = env("QV_UPDATE_KEYS");
const record = env("QV_INSTALLER_RECORD");
const downloads = env("QV_DOWNLOADS");
const arch = process.arch === "arm64" ? "arm64" : "amd64";

// Bytes that differ from one package to the next.
function packageBytes(size, seed) {
  const b = Buffer.alloc(size);
  for (let i = 0; i < size; i++) b[i] = (seed + i * 7 + Math.floor(i / 251)) & 0xff;
  return b;
}

// A package and its signature in the served folder; the release's two assets. `route` "drip"
// sends 4 KiB every 100 ms.
function publish(name, bytes, key, route) {
  writeFileSync(join(files, name), bytes);
  const signature = sign(null, bytes, readFileSync(join(keys, `${key}.pem`)));
  writeFileSync(join(files, `${name}.sig`), signature);
  return [
    {
      name,
      browser_download_url: `${feed}/${route}/${name}`,
      content_type: "application/octet-stream",
      size: bytes.length,
      digest: "sha256:" + createHash("sha256").update(bytes).digest("hex"),
    },
    { name: `${name}.sig`, browser_download_url: `${feed}/files/${name}.sig`, content_type: "application/octet-stream", size: signature.length },
  ];
}

function release(tag, body, assets) {
  return { tag_name: tag, name: `Quorvanta ${tag}`, body, html_url: `https://example.test/releases/${tag}`, published_at: "2026-05-01T08:00:00Z", prerelease: false, draft: false, assets };
}

async function control(body) {
  const res = await fetch(`${feed}/__control`, { method: "POST", body: JSON.stringify(body) });
  assert.equal(res.status, 200);
}
const latest = (status, body) => control({ latest: { status, body }, releases: { status: 200, body: status === 200 ? [body] : [] } });

const NOTES = [
  "## What is new",
  "",
  "**Faster** charts and <script>window.__qvInjected = 1</script> no surprises.",
  "",
  '<img src="x" onerror="window.__qvInjected = 2">',
  "",
  "- one",
  "- two",
].join("\n");

describe("updates", () => {
  let browser;
  let page;
  const first = packageBytes(160 * 1024, 3);
  const second = packageBytes(96 * 1024, 11);

  before(async () => {
    await latest(200, release("v1.0.0", NOTES, publish(`Quorvanta_1.0.0_${arch}.deb`, first, "wrong", "drip")));
    await setLanguage("en-US");
    ({ browser, page } = await openPage("updates", { step: it }));
    await page.getByRole("menubar").waitFor();
  });
  after(async () => {
    await browser?.close();
  });

  const menu = async (top, entry) => {
    await page.getByRole("menubar").getByRole("menuitem", { name: top, exact: true }).click();
    await page.getByRole("menu", { name: top }).getByRole("menuitem", { name: entry }).click();
  };
  const releaseCard = (version) => page.getByRole("article", { name: `Release ${version}` });

  it("checks from the menu and shows the release notes as text", async () => {
    await menu("Help", "Check for Updates");
    const card = releaseCard("v1.0.0");
    await card.getByRole("heading", { name: "Version v1.0.0 is available" }).waitFor();
    await card.getByText(/0\.9\.9 → v1\.0\.0/).waitFor();
    const notes = card.getByRole("region", { name: "Release notes" });
    await notes.getByRole("heading", { name: "What is new" }).waitFor();
    assert.equal(await notes.locator("strong").textContent(), "Faster");
    const text = await notes.textContent();
    assert.ok(text.includes("<script>window.__qvInjected = 1</script>"), text);
    assert.ok(text.includes('<img src="x" onerror="window.__qvInjected = 2">'), text);
    assert.equal(await notes.locator("script, img").count(), 0);
    assert.equal(await page.evaluate(() => window.__qvInjected), undefined);
    assert.equal(await card.getByRole("link", { name: "Release page" }).getAttribute("href"), "https://example.test/releases/v1.0.0");
    await screenshot(page, "en-US-updates-available");
  });

  it("shows the release notes the application carries, as text", async () => {
    const carried = page.getByRole("group", { name: "Release notes of this application" });
    await carried.getByRole("button", { name: "0.9.9.md" }).waitFor();
    assert.deepEqual(await carried.getByRole("button").allInnerTexts(), ["0.9.8.md", "0.9.9.md"]);
    await carried.getByRole("button", { name: "0.9.9.md" }).click();
    const file = carried.getByRole("region", { name: "Release notes 0.9.9.md" });
    await file.getByRole("heading", { name: "0.9.9" }).waitFor();
    assert.ok((await file.textContent()).includes("<script>window.__qvNotes = 1</script>"));
    assert.equal(await page.evaluate(() => window.__qvNotes), undefined);
  });

  it("downloads the package with the progress bar moving", async () => {
    // Every value the bar takes, as the page draws it.
    await page.evaluate(() => {
      window.__qvProgress = [];
      new MutationObserver(() => {
        const bar = document.querySelector('[role="progressbar"]');
        const v = bar?.getAttribute("aria-valuenow");
        if (v != null && window.__qvProgress.at(-1) !== v) window.__qvProgress.push(v);
      }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["aria-valuenow"] });
    });
    const card = releaseCard("v1.0.0");
    await card.getByRole("button", { name: "Download", exact: true }).click();
    await card.getByRole("progressbar", { name: "Download progress" }).waitFor();
    await card.getByRole("status").getByText(/^Version v1\.0\.0 downloaded to /).waitFor({ timeout: 30000 });
    const seen = (await page.evaluate(() => window.__qvProgress)).map(Number);
    assert.ok(seen.length >= 4, `progress values: ${seen}`);
    assert.equal(seen.at(-1), 100);
    assert.ok(seen.some((v) => v > 0 && v < 100), `progress values: ${seen}`);
    for (let i = 1; i < seen.length; i++) assert.ok(seen[i] >= seen[i - 1], `progress values: ${seen}`);
    const path = join(downloads, `Quorvanta_1.0.0_${arch}.deb`);
    await card.getByText(path, { exact: false }).waitFor();
    assert.ok(readFileSync(path).equals(first));
    await screenshot(page, "en-US-updates-downloaded");
  });

  it("refuses to install a package signed by another key, in the core's words", async () => {
    const card = releaseCard("v1.0.0");
    await card.getByRole("button", { name: "Install without closing" }).click();
    await card.getByRole("alert").getByText(/^Failed to start the installer: /).waitFor();
    assert.equal(existsSync(record), false);
    await screenshot(page, "en-US-updates-refused");
  });

  it("skips the version, and the check at start stays quiet", async () => {
    await releaseCard("v1.0.0").getByRole("button", { name: "Skip this version" }).click();
    await page.getByText("Version v1.0.0 is available, but you chose to skip it.").waitFor();
    await page.getByRole("list", { name: "Skipped versions" }).getByText("v1.0.0").waitFor();
    assert.deepEqual((await call("get_updater_settings")).skipped_versions, ["v1.0.0"]);
    await page.getByLabel("Check for updates when the application starts").check();
    await until(async () => (await call("get_updater_settings")).check_at_start === true, "the setting saved");

    const checked = page.waitForResponse((r) => r.url().includes("/ipc/check_for_app_updates"));
    await page.goto(`${origin()}/`, { waitUntil: "load" });
    assert.equal((await checked).status(), 200);
    assert.equal((await (await checked).json()).is_skipped, true);
    await new Promise((r) => setTimeout(r, 1500));
    // No announcement of the skipped version (the updates tab itself comes back with the page).
    assert.equal(await page.getByText(/Version v1\.0\.0 is available: Help/).count(), 0);
  });

  it("shows a refusal of the feed as the core words it", async () => {
    await menu("Help", "Check for Updates");
    for (const [status, words] of [
      [403, "GitHub API rate limit exceeded; try again later"],
      [500, "GitHub API request failed: HTTP 500 Internal Server Error"],
    ]) {
      await latest(status, { message: "refused" });
      await page.getByRole("button", { name: "Check for updates", exact: true }).click();
      await page.getByRole("alert", { name: "Update check failed" }).getByText(words, { exact: true }).waitFor();
    }
    await screenshot(page, "en-US-updates-feed-refused");
  });

  it("announces a new version at start, in Chinese as well", async () => {
    await latest(200, release("v1.1.0", "## 1.1.0\n\nSigned properly.", publish(`Quorvanta_1.1.0_${arch}.deb`, second, "right", "files")));
    // The area's catalogue may come after the check's answer (a loaded machine): held back here,
    // the notice still waits for its text.
    const late = async (route) => {
      await new Promise((r) => setTimeout(r, 2000));
      await route.continue();
    };
    await page.route("**/locales/en-US/updates.json", late);
    await page.goto(`${origin()}/`, { waitUntil: "load" });
    await page.getByRole("status").getByText("Version v1.1.0 is available: Help → Check for updates.").waitFor();
    await page.unroute("**/locales/en-US/updates.json", late);
    await menu("Help", "Check for Updates");
    await page.getByRole("button", { name: "Offer version v1.0.0 again" }).click();
    await page.getByText("No version is skipped.").waitFor();
    await releaseCard("v1.1.0").waitFor();
    await screenshot(page, "en-US-updates");

    await setLanguage("zh-CN");
    await page.goto(`${origin()}/`, { waitUntil: "load" });
    await page.getByRole("status").getByText("新版本 v1.1.0 可用：帮助 → 检查更新。").waitFor();
    await menu("帮助", "检查更新");
    await page.getByRole("article", { name: "版本 v1.1.0" }).getByRole("heading", { name: "新版本 v1.1.0 可用" }).waitFor();
    await screenshot(page, "zh-CN-updates");
    // Release notes with raw HTML in them made the page load nothing the policy refused.
    assert.deepEqual(browser.refusals(), []);
  });

  it("downloads and installs, and the program ends for the installer", async () => {
    const card = page.getByRole("article", { name: "版本 v1.1.0" });
    await card.getByRole("button", { name: "下载并安装" }).click();
    await card.getByRole("status").getByText("安装程序已启动，程序即将退出。").waitFor({ timeout: 30000 });
    await screenshot(page, "zh-CN-updates-closing");
    // The core answers first and ends half a second later.
    await until(async () => {
      try {
        await fetch(`${origin()}/`);
        return false;
      } catch {
        return true;
      }
    }, "the program to end");
    assert.equal(readFileSync(record, "utf8"), join(downloads, `Quorvanta_1.1.0_${arch}.deb`) + "\n");
  });
});
