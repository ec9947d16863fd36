// One side of bench/run_page_upload.sh: a file uploaded through the page, as the object
// browser's upload sends it (a file of 8 MiB or more in parts, QV_BENCH_IN_FLIGHT at a time,
// default 4 as the page sends them; its bytes to /transfer/s3_upload_file, read by the browser
// from disk), in headless Chromium against the running program; prints for each run the
// milliseconds until every part was stored and until the object was made.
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
    const ms = await page.evaluate(async ([bucket, inFlight]) => {
      const f = document.getElementById("f").files[0];
      const start = performance.now();
      let sent = 0;
      // As the object browser sends a file of 8 MiB or more (src/areas/storage/upload.ts): the
      // upload begun by a call, its parts sent `inFlight` at a time, each read by the browser
      // from the file as it goes, then ended by a call.
      const call = async (args) => {
        const res = await fetch("/ipc/s3_upload_file?window=main", {
          method: "POST",
          credentials: "same-origin",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify(args),
        });
        const text = await res.text();
        if (res.status !== 200) throw new Error(res.status + " " + text);
        return JSON.parse(text);
      };
      const sendPart = (params, body) =>
        new Promise((resolve, reject) => {
          const xhr = new XMLHttpRequest();
          xhr.open("POST", "/transfer/s3_upload_file?" + new URLSearchParams({ window: "main", ...params }));
          xhr.withCredentials = true;
          xhr.setRequestHeader("Content-Type", "application/octet-stream");
          xhr.onload = () => (xhr.status === 200 ? resolve(xhr.responseText) : reject(new Error(xhr.status + " " + xhr.responseText)));
          xhr.onerror = () => reject(new Error("network error"));
          xhr.send(body);
        });
      const target = { connectionId: "store", bucket, key: "object.bin", contentType: null };
      if (f.size < 8 * 1024 * 1024) {
        await sendPart(target, f);
        sent = performance.now() - start;
      } else {
        const begun = await call({ phase: "begin", ...target, size: f.size });
        let next = 1;
        const worker = async () => {
          while (next <= begun.parts) {
            const part = next++;
            const from = (part - 1) * begun.partSize;
            await sendPart({ phase: "part", uploadId: begun.uploadId, part: String(part) }, f.slice(from, Math.min(f.size, from + begun.partSize)));
          }
        };
        await Promise.all(Array.from({ length: Math.min(inFlight, begun.parts) }, worker));
        sent = performance.now() - start;
        await call({ phase: "finish", uploadId: begun.uploadId });
      }
      return [sent, performance.now() - start];
    }, [bucket, Number(process.env.QV_BENCH_IN_FLIGHT ?? 4)]);
    // When the browser had sent the last byte, then when the answer came.
    console.log(`sent ${ms[0].toFixed(1)} ${ms[1].toFixed(1)}`);
  }
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
