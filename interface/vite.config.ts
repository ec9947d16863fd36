import { defineConfig, type Plugin } from "vitest/config";
import { readdirSync, readFileSync, statSync, existsSync } from "node:fs";
import { join, relative, sep } from "node:path";
import { tmpdir } from "node:os";
import { mkdtempSync, rmSync } from "node:fs";
import { buildFonts } from "./fonts.config";

// The program carries the built files inside itself: no inline scripts (the page's
// Content-Security-Policy allows none), no remote resources, relative asset paths.

const root = import.meta.dirname ?? process.cwd();
const FOLDERS = ["locales", "user-docs"];

function filesUnder(dir: string): string[] {
  if (!existsSync(dir)) return [];
  return readdirSync(dir).flatMap((n: string) => {
    const p = join(dir, n);
    return statSync(p).isDirectory() ? filesUnder(p) : [p];
  });
}

/** locales/ and user-docs/ go into the output as they are, and are served by the dev server. */
function staticFolders(): Plugin {
  return {
    name: "quorvanta-static-folders",
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const url = (req.url ?? "").split("?")[0];
        const folder = FOLDERS.find((f) => url.startsWith("/" + f + "/"));
        if (folder) {
          const file = join(root, decodeURIComponent(url));
          if (!relative(join(root, folder), file).startsWith("..") && existsSync(file) && statSync(file).isFile()) {
            res.setHeader("Content-Type", file.endsWith(".json") ? "application/json" : "text/plain; charset=utf-8");
            res.end(readFileSync(file));
            return;
          }
        }
        next();
      });
    },
    generateBundle() {
      for (const folder of FOLDERS)
        for (const file of filesUnder(join(root, folder)))
          this.emitFile({ type: "asset", fileName: relative(root, file).split(sep).join("/"), source: readFileSync(file) });
    },
  };
}

/**
 * The interface's fonts under /fonts/, made at build time (see fonts.config.ts), cut again only
 * when what they are cut from changed: the cuts are kept in QV_FONT_CACHE (the program's build
 * gives a folder of its build tree), else in node_modules/.cache.
 */
function embeddedFonts(): Plugin {
  let dev: string | null = null;
  return {
    name: "quorvanta-fonts",
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const url = (req.url ?? "").split("?")[0];
        if (!url.startsWith("/fonts/")) return next();
        if (!dev) {
          dev = join(root, "node_modules/.cache/quorvanta-fonts");
          buildFonts(root, dev);
        }
        const file = join(dev, url.slice("/fonts/".length));
        if (!/^\/fonts\/[\w.-]+\.ttf$/.test(url) || !existsSync(file)) return next();
        res.setHeader("Content-Type", "font/ttf");
        res.end(readFileSync(file));
      });
    },
    generateBundle() {
      const dir = mkdtempSync(join(tmpdir(), "quorvanta-fonts-"));
      try {
        const cache = process.env.QV_FONT_CACHE || join(root, "node_modules/.cache/quorvanta-fonts-cut");
        for (const f of buildFonts(root, dir, cache)) this.emitFile({ type: "asset", fileName: "fonts/" + f, source: readFileSync(join(dir, f)) });
      } finally {
        rmSync(dir, { recursive: true, force: true });
      }
    },
  };
}

/**
 * `npm run dev` against a running core: QV_CORE=http://127.0.0.1:<port> QV_TOKEN=<token>.
 * The page gets a same-origin channel; the proxy adds the token and drops the Origin header.
 */
function devChannel(): Plugin {
  const serve = (server: { middlewares: import("vite").Connect.Server }): void => {
    server.middlewares.use((req, res, next) => {
      if ((req.url ?? "").split("?")[0] !== "/channel.js") return next();
      res.setHeader("Content-Type", "text/javascript");
      res.end('window.quorvantaChannel = { origin: "", token: null, window: "main" };');
    });
  };
  return {
    name: "quorvanta-dev-channel",
    configureServer: serve,
    configurePreviewServer: serve,
  };
}

const core = process.env.QV_CORE ?? "http://127.0.0.1:1";
const token = process.env.QV_TOKEN ?? "";
const proxy = {
  target: core,
  changeOrigin: true,
  ws: true,
  headers: (token ? { Authorization: "Bearer " + token } : {}) as Record<string, string>,
  configure: (p: import("vite").HttpProxy.Server) => {
    p.on("proxyReq", (req) => req.removeHeader("origin"));
    p.on("proxyReqWs", (req) => {
      req.removeHeader("origin");
      if (token) req.path += (req.path.includes("?") ? "&" : "?") + "token=" + encodeURIComponent(token);
    });
  },
};

export default defineConfig({
  base: "/",
  publicDir: false,
  plugins: [staticFolders(), embeddedFonts(), devChannel()],
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  server: {
    proxy: { "/ipc": proxy, "/events": proxy, "/menu": proxy },
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2021",
    sourcemap: false,
    chunkSizeWarningLimit: 800,
    // The sizes Vite would print after compressing every file: nobody reads them here.
    reportCompressedSize: false,
  },
  test: {
    environment: "jsdom",
    include: ["tests/unit/**/*.test.ts", "tests/unit/**/*.test.tsx"],
  },
});
