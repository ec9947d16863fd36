// The object browser in Chromium against the real core and s3rver: opened from the tree, folders
// and breadcrumbs, pages past 1,000 keys, search, a 5 MiB upload and a folder upload downloaded
// back with the same SHA-256, a 48 MiB file sent as bytes with progress and saved back through the
// browser, an upload stopped midway, a cancelled upload, copy, move, rename, delete many, a presigned
// link fetched outside the page, details and tags, policy validation, buckets created and
// deleted; screenshots in both languages. Controls are found by role and accessible name only.
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe } from "node:test";
import { address, call, env, fillOverDefault, openPage, saveConnections, screenshot, setLanguage, stepWithScreenshot, storeConnection, until } from "./lib.mjs";

const it = stepWithScreenshot("failed-storage-", { timeout: 90000, escape: true });

const work = env("QV_EXPORT_DIR");
const sha = (path) => createHash("sha256").update(readFileSync(path)).digest("hex");
const keysOf = async (bucket, prefix = null) =>
  (await call("s3_search_objects", { request: { connection_id: "store", bucket, search_term: "", prefix } })).map((o) => o.key).sort();

describe("the object browser in English", () => {
  let browser;
  let page;
  const grid = () => page.getByRole("grid", { name: "Objects" });
  const row = (name) => grid().getByRole("row", { name, exact: true });
  const tool = (name) => page.getByRole("toolbar", { name: "Object actions" }).getByRole("button", { name, exact: true });
  const openBucket = async (name) => {
    await page.getByRole("list", { name: "Buckets" }).getByRole("button", { name, exact: true }).click();
    await page.getByRole("navigation", { name: "Path" }).getByText(name, { exact: true }).waitFor();
  };
  const select = async (...names) => {
    for (const n of names) await grid().getByRole("checkbox", { name: `Select ${n}`, exact: true }).check();
  };
  const finished = async (dialog) => {
    await dialog.getByRole("status").getByText(/finished|cancelled/).waitFor({ timeout: 60000 });
  };

  before(async () => {
    await setLanguage("en-US");
    await saveConnections([{ ...storeConnection("store"), timeout: 20 }]);
    ({ browser, page } = await openPage("browser-storage", { timeout: 15000, step: it }));
  });
  after(async () => {
    if (browser) await browser.close();
  });

  it("opens a bucket from the tree, walks its folders by breadcrumbs", async () => {
    const tree = page.getByRole("tree", { name: "Connections" });
    const store = tree.getByRole("treeitem", { name: "local store", exact: true, level: 1 });
    await store.click();
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    await page.getByRole("button", { name: "Disconnect", exact: true }).waitFor();
    await store.press("ArrowRight");
    const bucket = tree.getByRole("treeitem", { name: "e2e-bucket", exact: true, level: 2 });
    await bucket.dblclick();
    await page.getByRole("tab", { name: "Objects · local store" }).waitFor();
    await row("logs/").waitFor();
    await row("top.txt").waitFor();
    await row("logs/").dblclick();
    const path = page.getByRole("navigation", { name: "Path" });
    await path.getByText("logs", { exact: true }).waitFor();
    await row("one.txt").waitFor();
    await screenshot(page, "en-US-storage-folder");
    await path.getByRole("button", { name: "e2e-bucket", exact: true }).click();
    await row("top.txt").waitFor();
    await screenshot(page, "en-US-storage");

    // A folder's menu in the tree opens the browser at that folder.
    await bucket.press("ArrowRight");
    const folder = tree.getByRole("treeitem", { name: "logs", exact: true, level: 3 });
    await folder.click({ button: "right" });
    await page.getByRole("menuitem", { name: "Open in object browser", exact: true }).click();
    await path.getByText("logs", { exact: true }).waitFor();
    await row("one.txt").waitFor();
    // The connection's menu opens it at the connection's buckets.
    await store.click({ button: "right" });
    await page.getByRole("menuitem", { name: "Browse objects", exact: true }).click();
    await path.getByRole("button", { name: "e2e-bucket", exact: true }).click();
    await row("top.txt").waitFor();
  });

  it("creates a bucket", async () => {
    await page.getByRole("button", { name: "Test the store", exact: true }).click();
    await page.getByRole("status").getByText("The store answers").waitFor();
    await page.getByRole("button", { name: "New bucket", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "New bucket" });
    await dialog.getByLabel("Bucket name", { exact: true }).fill("work");
    await dialog.getByRole("button", { name: "Create", exact: true }).click();
    await dialog.waitFor({ state: "hidden" });
    await page.getByRole("list", { name: "Buckets" }).getByRole("button", { name: "work", pressed: true }).waitFor();
    await grid().getByText("This folder is empty.").waitFor();
    assert.ok((await call("s3_list_buckets", { connectionId: "store" })).some((b) => b.name === "work"));
    await page.getByRole("tree", { name: "Connections" }).getByRole("treeitem", { name: "work", exact: true, level: 2 }).waitFor();

    await tool("New folder").click();
    const folder = page.getByRole("dialog", { name: "New folder" });
    await folder.getByLabel("Folder name", { exact: true }).fill("empty");
    await folder.getByRole("button", { name: "Create", exact: true }).click();
    await folder.waitFor({ state: "hidden" });
    await row("empty/").waitFor();
    assert.deepEqual(await keysOf("work"), ["empty/"]);
  });

  it("uploads a 5 MiB file and a folder, and downloads them back with the same SHA-256", async () => {
    const src = join(work, "up");
    mkdirSync(join(src, "tree", "inner"), { recursive: true });
    writeFileSync(join(src, "big.bin"), randomBytes(5 * 1024 * 1024));
    writeFileSync(join(src, "tree", "a.txt"), "alpha\n");
    writeFileSync(join(src, "tree", "inner", "b.bin"), randomBytes(70000));

    await tool("Upload").click();
    let dialog = page.getByRole("dialog", { name: "Upload to work/" });
    await dialog.getByLabel("Files", { exact: true }).setInputFiles(join(src, "big.bin"));
    await dialog.getByLabel("Folder", { exact: true }).setInputFiles(join(src, "tree"));
    const chosen = dialog.getByRole("list", { name: "Chosen files" });
    await chosen.getByText("big.bin", { exact: true }).waitFor();
    await chosen.getByText("tree/inner/b.bin", { exact: true }).waitFor();
    await dialog.getByRole("button", { name: "Start upload", exact: true }).click();
    await finished(dialog);
    await dialog.getByRole("status").getByText("3 of 3 files").waitFor();
    assert.equal(await dialog.getByRole("progressbar", { name: "Progress" }).evaluate((p) => p.value), 100);
    await screenshot(page, "en-US-storage-upload");
    await dialog.getByRole("button", { name: "Close", exact: true }).last().click();
    await row("big.bin").waitFor();
    await row("tree/").waitFor();
    assert.deepEqual(await keysOf("work"), ["big.bin", "empty/", "tree/a.txt", "tree/inner/b.bin"]);
    const meta = await call("s3_get_object_metadata", { connectionId: "store", bucket: "work", key: "big.bin" });
    assert.equal(meta.ContentLength, String(5 * 1024 * 1024));

    await select("big.bin", "tree/");
    await tool("Download").click();
    dialog = page.getByRole("dialog", { name: "Download" });
    const down = join(work, "down");
    await fillOverDefault(dialog.getByLabel("Save to folder", { exact: true }), down, "the downloads folder");
    await dialog.getByText(/^3 files/).waitFor();
    await dialog.getByRole("button", { name: "Download", exact: true }).click();
    await finished(dialog);
    await dialog.getByRole("status").getByText("3 of 3 files").waitFor();
    assert.equal(sha(join(down, "big.bin")), sha(join(src, "big.bin")));
    assert.equal(sha(join(down, "tree", "a.txt")), sha(join(src, "tree", "a.txt")));
    assert.equal(sha(join(down, "tree", "inner", "b.bin")), sha(join(src, "tree", "inner", "b.bin")));
    await dialog.getByRole("button", { name: "Close", exact: true }).last().click();

    // Again to the same folder: the files there are named and replaced only once confirmed.
    await tool("Download").click();
    dialog = page.getByRole("dialog", { name: "Download" });
    await fillOverDefault(dialog.getByLabel("Save to folder", { exact: true }), down, "the downloads folder");
    await dialog.getByText(/^3 files/).waitFor();
    await dialog.getByRole("button", { name: "Download", exact: true }).click();
    await dialog.getByRole("alert").getByText(/3 files already exist/).waitFor();
    await dialog.getByRole("button", { name: "Replace and download", exact: true }).click();
    await finished(dialog);
    await dialog.getByRole("button", { name: "Close", exact: true }).last().click();
  });

  it("sends a large file's bytes as they are with progress, saves it back through the browser, and a stopped upload leaves nothing", async () => {
    const big = join(work, "up", "huge.bin");
    writeFileSync(big, randomBytes(48 * 1024 * 1024));
    await tool("Upload").click();
    let dialog = page.getByRole("dialog", { name: "Upload to work/" });
    await dialog.getByLabel("Files", { exact: true }).setInputFiles(big);
    // Every value the page gives the progress bar while the bytes go, each as it is set (the bar's
    // value is its attribute), however few frames a loaded machine draws meanwhile.
    const seen = page.evaluate(
      () =>
        new Promise((resolve) => {
          const values = new Set();
          const look = (records = []) => {
            for (const r of records) if (r.target instanceof HTMLProgressElement && r.oldValue !== null) values.add(Number(r.oldValue));
            const bar = document.querySelector('dialog progress, [role="dialog"] progress');
            if (bar) values.add(bar.value);
            if (bar && bar.value >= 100) {
              observer.disconnect();
              resolve([...values]);
            }
          };
          const observer = new MutationObserver(look);
          observer.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["value"], attributeOldValue: true });
          look();
        }),
    );
    // On an idle machine the core takes the 48 MiB off the socket faster than the browser reports
    // progress (every 50 ms): the upload is held to 96 MiB/s, so that it lasts half a second.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Network.enable");
    await cdp.send("Network.emulateNetworkConditions", { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 96 * 1024 * 1024 });
    try {
      await dialog.getByRole("button", { name: "Start upload", exact: true }).click();
      await finished(dialog);
      await dialog.getByRole("status").getByText("1 of 1 file").waitFor();
    } finally {
      await cdp.send("Network.emulateNetworkConditions", { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
    }
    const values = await seen;
    assert.ok(values.some((v) => v > 0 && v < 100), `no progress between 0 and 100: ${values.join(", ")}`);
    await dialog.getByRole("button", { name: "Close", exact: true }).last().click();
    await row("huge.bin").waitFor();
    const meta = await call("s3_get_object_metadata", { connectionId: "store", bucket: "work", key: "huge.bin" });
    assert.equal(meta.ContentLength, String(48 * 1024 * 1024));

    // Back through the browser's own download, streamed from the core.
    await select("huge.bin");
    await tool("Download").click();
    dialog = page.getByRole("dialog", { name: "Download" });
    const [download] = await Promise.all([page.waitForEvent("download"), dialog.getByRole("button", { name: "Save in browser", exact: true }).click()]);
    assert.equal(download.suggestedFilename(), "huge.bin");
    assert.equal(sha(await download.path()), sha(big));
    await dialog.getByRole("button", { name: "Cancel", exact: true }).click();
    await call("s3_delete_object", { connectionId: "store", bucket: "work", key: "huge.bin" });

    // Stopped halfway (the upload slowed to 8 MiB/s so that it can be caught): no object.
    await cdp.send("Network.emulateNetworkConditions", { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 8 * 1024 * 1024 });
    try {
      await tool("Upload").click();
      dialog = page.getByRole("dialog", { name: "Upload to work/" });
      await dialog.getByLabel("Files", { exact: true }).setInputFiles(big);
      await dialog.getByRole("button", { name: "Start upload", exact: true }).click();
      await until(async () => (await dialog.getByRole("progressbar", { name: "Progress" }).evaluate((p) => p.value)) > 5, "the upload to move");
      await dialog.getByRole("button", { name: "Cancel", exact: true }).click();
      await finished(dialog);
      await dialog.getByRole("list", { name: "Files" }).getByText("cancelled", { exact: true }).waitFor();
      await dialog.getByRole("button", { name: "Close", exact: true }).last().click();
    } finally {
      await cdp.send("Network.emulateNetworkConditions", { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
    }
    await new Promise((r) => setTimeout(r, 500));
    assert.ok(!(await keysOf("work")).includes("huge.bin"), "a stopped upload left an object");
  });

  it("stops an upload before the next file when cancelled", async () => {
    const src = join(work, "many-small");
    mkdirSync(src, { recursive: true });
    const files = [];
    for (let i = 0; i < 40; i++) {
      const f = join(src, `s${String(i).padStart(2, "0")}.bin`);
      writeFileSync(f, randomBytes(400000));
      files.push(f);
    }
    await row("tree/").dblclick();
    await tool("Upload").click();
    const dialog = page.getByRole("dialog", { name: "Upload to work/tree/" });
    await dialog.getByLabel("Files", { exact: true }).setInputFiles(files);
    await dialog.getByRole("button", { name: "Start upload", exact: true }).click();
    await dialog.getByRole("button", { name: "Cancel", exact: true }).click();
    await finished(dialog);
    const done = await dialog.getByRole("list", { name: "Files" }).getByText("done", { exact: true }).count();
    const stored = (await keysOf("work", "tree/")).filter((k) => /\/s\d\d\.bin$/.test(k));
    assert.ok(done < 40, `cancel stopped nothing (${done} done)`);
    assert.equal(stored.length, done);
    // A file that was stored whole after the cancel (a small one goes whole) says so.
    const late = await dialog.getByText("stored before the cancel arrived").count();
    assert.ok(late <= 1, `${late} files stored after the cancel`);
    if (late === 1) await dialog.getByRole("status").getByText(/the cancel came too late/).waitFor();
    await dialog.getByRole("button", { name: "Close", exact: true }).last().click();
    await page.getByRole("navigation", { name: "Path" }).getByRole("button", { name: "work", exact: true }).click();
  });

  it("pages past 1,000 keys and searches the whole bucket", async () => {
    await openBucket("many");
    const pager = page.getByRole("group", { name: "Pages" });
    await pager.getByText(/^Page 1 · 1000 items/).waitFor();
    await pager.getByRole("button", { name: "Next page", exact: true }).click();
    await pager.getByText(/^Page 2 · 50 items/).waitFor();
    await row("item-1049.txt").waitFor();
    assert.equal(await row("item-0000.txt").count(), 0);
    await screenshot(page, "en-US-storage-page-2");
    await pager.getByRole("button", { name: "Previous page", exact: true }).click();
    await pager.getByText(/^Page 1 · 1000 items/).waitFor();
    await row("item-0000.txt").waitFor();

    await page.getByRole("searchbox", { name: "Search term" }).fill("ITEM-104");
    await page.getByRole("button", { name: "Search", exact: true }).click();
    await page.getByText("10 objects found for “ITEM-104”").waitFor();
    await row("item-1049.txt").waitFor();
    assert.equal(await grid().getByRole("row").count(), 11);
    await page.getByRole("button", { name: "Clear search", exact: true }).click();
    await pager.getByText(/^Page 1/).waitFor();
  });

  it("copies, moves, renames and deletes many, naming what it removes", async () => {
    await openBucket("e2e-bucket");
    await select("top.txt");
    await tool("Copy").click();
    let dialog = page.getByRole("dialog", { name: "Copy 1 item" });
    await dialog.getByLabel("Destination bucket", { exact: true }).selectOption("work");
    await dialog.getByLabel("Destination folder", { exact: true }).fill("copied/");
    await dialog.getByRole("button", { name: "Copy", exact: true }).click();
    await finished(dialog);
    await dialog.getByRole("button", { name: "Close", exact: true }).last().click();
    assert.ok((await keysOf("work")).includes("copied/top.txt"));

    await select("logs/");
    await tool("Move").click();
    dialog = page.getByRole("dialog", { name: "Move 1 item" });
    await dialog.getByLabel("Destination folder", { exact: true }).fill("archive/");
    await dialog.getByRole("button", { name: "Move", exact: true }).click();
    await finished(dialog);
    await dialog.getByRole("button", { name: "Close", exact: true }).last().click();
    // s3rver lists no common prefix for a folder that holds only folders, so archive/ is
    // checked in the store itself.
    await until(async () => (await row("logs/").count()) === 0, "logs/ moved away");
    assert.deepEqual(await keysOf("e2e-bucket"), ["archive/logs/one.txt", "top.txt"]);

    await select("top.txt");
    await tool("Rename").click();
    dialog = page.getByRole("dialog", { name: "Rename top.txt" });
    await dialog.getByLabel("New name", { exact: true }).fill("a/b");
    await dialog.getByRole("button", { name: "Rename", exact: true }).click();
    await dialog.getByRole("alert").getByText("A name cannot contain “/”.").waitFor();
    await dialog.getByLabel("New name", { exact: true }).fill("renamed.txt");
    await dialog.getByRole("button", { name: "Rename", exact: true }).click();
    await dialog.waitFor({ state: "hidden" });
    await row("renamed.txt").waitFor();
    assert.deepEqual(await keysOf("e2e-bucket"), ["archive/logs/one.txt", "renamed.txt"]);

    // A folder and a file: the dialog names both and counts what the folder holds.
    await openBucket("work");
    await select("copied/", "big.bin");
    await tool("Delete").click();
    dialog = page.getByRole("dialog", { name: "Delete 2 items" });
    await dialog.getByText("From bucket work, delete copied/, big.bin.", { exact: false }).waitFor();
    await dialog.getByText("2 objects in all", { exact: false }).waitFor();
    await screenshot(page, "en-US-storage-delete");
    await dialog.getByRole("button", { name: "Delete 2 objects", exact: true }).click();
    await dialog.waitFor({ state: "hidden" });
    await until(async () => (await row("big.bin").count()) === 0, "big.bin gone");
    assert.ok((await keysOf("work")).every((k) => k.startsWith("tree/") || k === "empty/"));
    // One object: the folder marker alone.
    await select("empty/");
    await tool("Delete").click();
    dialog = page.getByRole("dialog", { name: "Delete 1 item" });
    await dialog.getByRole("button", { name: "Delete 1 object", exact: true }).click();
    await dialog.waitFor({ state: "hidden" });
    await until(async () => (await row("empty/").count()) === 0, "empty/ gone");
    assert.ok(!(await keysOf("work")).includes("empty/"));

    // A whole page at once: one request of 1,000 keys.
    await openBucket("many");
    await page.getByRole("group", { name: "Pages" }).getByText(/^Page 1 · 1000 items/).waitFor();
    await grid().getByRole("checkbox", { name: "Select all", exact: true }).check();
    await tool("Delete").click();
    dialog = page.getByRole("dialog", { name: "Delete 1000 items" });
    await dialog.getByText(/From bucket many, delete item-0000\.txt, .* and 992 more\./).waitFor();
    await dialog.getByRole("button", { name: "Delete 1000 objects", exact: true }).click();
    await dialog.waitFor({ state: "hidden" });
    await page.getByRole("status").getByText("1000 objects deleted").waitFor();
    await page.getByRole("group", { name: "Pages" }).getByText(/^Page 1 · 50 items/).waitFor();
    assert.equal((await keysOf("many")).length, 50);
  });

  it("makes a presigned link that gives the object's bytes outside the page", async () => {
    await openBucket("e2e-bucket");
    await select("renamed.txt");
    await tool("Share link").click();
    const dialog = page.getByRole("dialog", { name: "Share link to renamed.txt" });
    await dialog.getByLabel("Valid for", { exact: true }).fill("8");
    await dialog.getByLabel("Unit", { exact: true }).selectOption("days");
    await dialog.getByRole("button", { name: "Create link", exact: true }).click();
    await dialog.getByRole("alert").getByText("A link can be valid for 7 days at most.").waitFor();
    await dialog.getByLabel("Valid for", { exact: true }).fill("10");
    await dialog.getByLabel("Unit", { exact: true }).selectOption("minutes");
    await dialog.getByRole("button", { name: "Create link", exact: true }).click();
    const url = await until(async () => (await dialog.getByRole("textbox", { name: "Link" }).count()) && dialog.getByRole("textbox", { name: "Link" }).inputValue(), "the link");
    const res = await fetch(url);
    assert.equal(res.status, 200);
    assert.equal(await res.text(), "content");
    await dialog.getByRole("button", { name: "Copy link", exact: true }).click();
    await page.getByRole("status").getByText("Copied").first().waitFor();
    await screenshot(page, "en-US-storage-link");
    await page.keyboard.press("Escape");
  });

  it("shows an object's details and keeps its tags", async () => {
    await row("renamed.txt").dblclick();
    let dialog = page.getByRole("dialog", { name: "Details of renamed.txt" });
    const props = dialog.getByRole("region", { name: "Properties" });
    await props.getByText("7 B (7)").waitFor();
    await props.getByRole("rowheader", { name: "Type" }).waitFor();
    await dialog.getByRole("button", { name: "Add tag", exact: true }).click();
    await dialog.getByRole("button", { name: "Add tag", exact: true }).click();
    await dialog.getByLabel("Tag 1 key", { exact: true }).fill("env");
    await dialog.getByLabel("Tag 1 value", { exact: true }).fill("prod");
    await dialog.getByLabel("Tag 2 key", { exact: true }).fill("env");
    await dialog.getByRole("button", { name: "Save tags", exact: true }).click();
    await dialog.getByRole("alert").getByText("Each key can be used once.").waitFor();
    await dialog.getByLabel("Tag 2 key", { exact: true }).fill("team");
    await dialog.getByLabel("Tag 2 value", { exact: true }).fill("data");
    await dialog.getByRole("button", { name: "Save tags", exact: true }).click();
    await page.getByRole("status").getByText("Tags saved").waitFor();
    const download = page.waitForEvent("download");
    await props.getByRole("button", { name: "Save in browser", exact: true }).click();
    const saved = join(work, "saved.txt");
    await (await download).saveAs(saved);
    assert.equal(readFileSync(saved, "utf8"), "content");
    await screenshot(page, "en-US-storage-details");
    assert.deepEqual(await call("s3_get_object_tagging", { request: { connection_id: "store", bucket: "e2e-bucket", key: "renamed.txt" } }), { env: "prod", team: "data" });
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "hidden" });
    await row("renamed.txt").dblclick();
    dialog = page.getByRole("dialog", { name: "Details of renamed.txt" });
    await dialog.getByLabel("Tag 2 key", { exact: true }).waitFor();
    const shown = [];
    for (const n of [1, 2])
      shown.push(`${await dialog.getByLabel(`Tag ${n} key`, { exact: true }).inputValue()}=${await dialog.getByLabel(`Tag ${n} value`, { exact: true }).inputValue()}`);
    assert.deepEqual(shown.sort(), ["env=prod", "team=data"]);
    await page.keyboard.press("Escape");
  });

  it("refuses a bucket policy that is not valid JSON, and reads the level a valid one grants", async () => {
    await page.getByRole("button", { name: "Bucket settings", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Settings of bucket e2e-bucket" });
    await dialog.getByText(/^2 objects, /).waitFor();
    const doc = dialog.getByLabel("Policy document (JSON)", { exact: true });
    await doc.fill('{ "Version": "2012-10-17", "Statement": [ { "Effect": "Allow", ');
    await dialog.getByRole("alert").getByText(/The document is not valid JSON\./).waitFor();
    assert.equal(await dialog.getByRole("button", { name: "Save policy", exact: true }).isDisabled(), true);
    await doc.fill(JSON.stringify({ Version: "2012-10-17", Statement: [{ Effect: "Allow", Principal: "*", Action: ["s3:GetObject", "s3:ListBucket"], Resource: "arn:aws:s3:::e2e-bucket/*" }] }));
    await dialog.getByRole("status").getByText("This document grants everyone: Public read").waitFor();
    await dialog.getByRole("note").getByText(/action s3:ListBucket/).waitFor();
    assert.equal(await dialog.getByRole("button", { name: "Save policy", exact: true }).isDisabled(), false);
    await dialog.getByLabel("Access the policy grants everyone", { exact: true }).selectOption("public-read-write");
    assert.match(await doc.inputValue(), /s3:DeleteObject/);
    await screenshot(page, "en-US-storage-policy");
    await page.keyboard.press("Escape");
  });

  it("deletes a bucket only once its name is typed", async () => {
    await openBucket("work");
    await page.getByRole("button", { name: "Delete bucket", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Delete bucket work" });
    await dialog.getByText(/Bucket work and every object in it \([1-9]\d* objects/).waitFor();
    const confirm = dialog.getByRole("button", { name: "Delete bucket", exact: true });
    assert.equal(await confirm.isDisabled(), true);
    await dialog.getByLabel("Type work to confirm", { exact: true }).fill("work");
    await confirm.click();
    await dialog.waitFor({ state: "hidden" });
    await until(async () => (await page.getByRole("list", { name: "Buckets" }).getByRole("button", { name: "work", exact: true }).count()) === 0, "the bucket gone");
    assert.ok(!(await call("s3_list_buckets", { connectionId: "store" })).some((b) => b.name === "work"));
  });

  it("opens from the area bar, and draws the browser in Chinese", async () => {
    await setLanguage("zh-CN");
    await page.goto(address(), { waitUntil: "load" });
    await page.getByRole("navigation", { name: "功能区" }).getByRole("button", { name: "对象存储" }).click();
    await page.getByRole("combobox", { name: "连接", exact: true }).selectOption({ label: "local store" });
    await page.getByRole("list", { name: "存储桶" }).getByRole("button", { name: "e2e-bucket", exact: true }).click();
    await page.getByRole("grid", { name: "对象" }).getByRole("row", { name: "renamed.txt", exact: true }).waitFor();
    await screenshot(page, "zh-CN-storage");
    await page.getByRole("button", { name: "存储桶设置", exact: true }).click();
    await page.getByRole("dialog", { name: "存储桶 e2e-bucket 的设置" }).getByText(/^共 2 个对象/).waitFor();
    await screenshot(page, "zh-CN-storage-settings");
    await page.keyboard.press("Escape");
    await call("save_language_preference", { language: "en-US" });
    assert.deepEqual(browser.refusals(), []);
  });
});
