// Bundles the page for the window: node build.mjs --tsconfig <file> --out <folder>
//   [--tests <folder>] [--mode production|development]
// The page is its script (app.js), the terminal library (terminal.js: xterm and its add-ons,
// loaded when the first terminal opens; see src/features/terminals/xterm_loader.ts), the editor
// library (editor.js: CodeMirror, loaded when the first file opens in the editor), its style sheets, the
// terminal fonts and index.html, with no remote content; the tests under test/ are bundled beside
// it for node's test runner.
import { build } from "esbuild";
import { copyFile, mkdir, readdir, rm } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const args = new Map();
for (let i = 2; i + 1 < process.argv.length; i += 2) args.set(process.argv[i], process.argv[i + 1]);
const tsconfig = args.get("--tsconfig");
const out = args.get("--out");
const tests = args.get("--tests");
const production = (args.get("--mode") ?? "production") === "production";
if (!tsconfig || !out) {
  console.error("usage: node build.mjs --tsconfig <file> --out <folder> [--tests <folder>]");
  process.exit(2);
}

await rm(out, { recursive: true, force: true });
await mkdir(out, { recursive: true });
for (const [entry, file] of [
  ["src/main.tsx", "app.js"],
  ["src/features/terminals/xterm_library.ts", "terminal.js"],
  ["src/features/editor/codemirror_library.ts", "editor.js"],
])
  await build({
    entryPoints: [path.join(here, entry)],
    outfile: path.join(out, file),
    bundle: true,
    format: "iife",
    target: "safari16",
    platform: "browser",
    minify: production,
    sourcemap: false,
    legalComments: "none",
    tsconfig,
    logLevel: "warning",
    define: { "process.env.NODE_ENV": JSON.stringify(production ? "production" : "development") },
  });
for (const name of await readdir(path.join(here, "public")))
  await copyFile(path.join(here, "public", name), path.join(out, name));
// The terminal's style sheet, and the terminal fonts as assets of their own, each loaded the
// first time a terminal uses it: only the Latin regular and bold faces.
await copyFile(path.join(here, "node_modules/@xterm/xterm/css/xterm.css"), path.join(out, "xterm.css"));
await mkdir(path.join(out, "fonts"), { recursive: true });
for (const font of ["jetbrains-mono", "fira-code", "cascadia-code", "ibm-plex-mono", "source-code-pro"])
  for (const weight of ["400", "700"]) {
    const name = `${font}-latin-${weight}-normal.woff2`;
    await copyFile(path.join(here, "node_modules/@fontsource", font, "files", name), path.join(out, "fonts", name));
  }

if (tests) {
  await rm(tests, { recursive: true, force: true });
  const entries = (await readdir(path.join(here, "test")))
    .filter((name) => name.endsWith(".test.ts") || name.endsWith(".test.tsx"))
    .map((name) => path.join(here, "test", name));
  await build({
    entryPoints: entries,
    outdir: tests,
    outExtension: { ".js": ".mjs" },
    bundle: true,
    format: "esm",
    platform: "node",
    target: "node20",
    tsconfig,
    logLevel: "warning",
    packages: "bundle",
  });
}
