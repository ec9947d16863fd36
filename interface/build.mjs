// The interface's build (`npm run build`): the type check and Vite's build side by side, one step
// that fails when either fails. Arguments go to `vite build` (the program's build gives --outDir).
// QV_TSBUILDINFO names a file where the type check keeps what it found, so that the next check
// reads again only the files that changed.
import { spawn } from "node:child_process";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const check = ["--noEmit", "-p", here];
if (process.env.QV_TSBUILDINFO) check.push("--incremental", "--tsBuildInfoFile", process.env.QV_TSBUILDINFO);
const steps = [
  ["the type check", join(here, "node_modules/typescript/bin/tsc"), check],
  ["the Vite build", join(here, "node_modules/vite/bin/vite.js"), ["build", ...process.argv.slice(2)]],
];
const codes = await Promise.all(
  steps.map(
    ([name, script, args]) =>
      new Promise((resolve) => {
        const child = spawn(process.execPath, [script, ...args], { cwd: here, stdio: "inherit" });
        child.on("error", (e) => {
          console.error(`interface: ${name} did not start: ${e.message}`);
          resolve(1);
        });
        child.on("exit", (code, signal) => {
          if (code !== 0) console.error(`interface: ${name} failed (${signal ?? code})`);
          resolve(code ?? 1);
        });
      }),
  ),
);
process.exit(codes.find((c) => c !== 0) ?? 0);
