// One side of bench/run_page_upload.sh: a file uploaded through the page, as the object
// browser's upload sends it (its bytes to /transfer/s3_upload_file, read by the browser from
// disk), in headless Chromium against the running program; prints for each run the milliseconds until the last byte was sent and until the answer.
//   node bench/page_upload.mjs <page address> <file> <bucket> <runs>
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const { chromium } = await import(new URL("../interface/node_modules/playwright-core/index.mjs", import.meta.url).href);
const [address, file, bucket, runsText] = process.argv.slice(2);
const profile = mkdtempSync(join(tmpdir(), "qv-bench-chromium-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.QV_CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
});
try {
  const page = context.pages()[0] ?? (await context.newPage());
  // The start page sets the channel's cookie; a plain page of the same origin then holds the
  // file input, so that the interface's own scripts do not redraw it away.
  await page.goto(address, { waitUntil: "load" });
  await page.goto(new URL("/channel.js", address).href, { waitUntil: "load" });
  await page.setContent('<input type="file" id="f">');
  await page.setInputFiles("#f", file);
  for (let i = 0; i < Number(runsText); i++) {
    const ms = await page.evaluate(async (bucket) => {
      const f = document.getElementById("f").files[0];
      const q = new URLSearchParams({ window: "main", connectionId: "store", bucket, key: "object.bin" });
      const start = performance.now();
      let sent = 0;
      await new Promise((resolve, reject) => {
        const xhr = new XMLHttpRequest();
        xhr.open("POST", "/transfer/s3_upload_file?" + q);
        xhr.withCredentials = true;
        xhr.setRequestHeader("Content-Type", "application/octet-stream");
        xhr.onload = () => (xhr.status === 200 ? resolve() : reject(new Error(xhr.status + " " + xhr.responseText)));
        xhr.onerror = () => reject(new Error("network error"));
        xhr.upload.onload = () => (sent = performance.now() - start);
        xhr.send(f);
      });
      return [sent, performance.now() - start];
    }, bucket);
    // When the browser had sent the last byte, then when the answer came.
    console.log(`sent ${ms[0].toFixed(1)} ${ms[1].toFixed(1)}`);
  }
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
