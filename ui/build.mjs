// Bundles the page for the window: node build.mjs --tsconfig <file> --out <folder>
//   [--tests <folder>] [--mode production|development]
// The page is its start script (app.js, an ES module), the pieces that bring each other screen
// when it is first opened (pieces/, with the chunks they share; see src/frame/screen_loading.ts), the
// terminal library (terminal.js: xterm and its add-ons,
// loaded when the first terminal opens; see src/features/terminals/xterm_loader.ts), the editor
// library (editor.js: CodeMirror, loaded when the first file opens in the editor), the chart library
// (chart.js: uPlot, loaded when the first chart shows; see src/components/chart_loader.ts), their style sheets, the
// terminal fonts and index.html, with no remote content; the tests under test/ are bundled beside
// it for node's test runner.
import { build } from "esbuild";
import { existsSync } from "node:fs";
import { copyFile, mkdir, readdir, readFile, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
// The start script's bound, whatever the number of screens: the window's start waits for it.
const START_LIMIT = 300 * 1000;

function fail(text) {
  console.error(text);
  process.exit(1);
}

// The bytes the window reads at its start (app.js and every chunk it imports, at any depth) and,
// for each piece, what its first open reads beyond those.
function pieceSizes(metafile, outdir) {
  const outputs = new Map(Object.entries(metafile.outputs).map(([file, o]) => [path.relative(outdir, file), o]));
  const closure = (name, seen = new Set()) => {
    if (seen.has(name)) return seen;
    seen.add(name);
    for (const i of outputs.get(name)?.imports ?? [])
      if (i.kind === "import-statement" && !i.external) closure(path.relative(outdir, i.path), seen);
    return seen;
  };
  const bytes = (names) => [...names].reduce((n, name) => n + (outputs.get(name)?.bytes ?? 0), 0);
  const start = closure("app.js");
  const pieces = {};
  for (const name of [...outputs.keys()].filter((n) => n.startsWith("pieces/") && !n.startsWith("pieces/chunks/")).sort())
    pieces[name] = bytes([...closure(name)].filter((n) => !start.has(n)));
  return { start: bytes(start), start_files: [...start].sort(), pieces };
}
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
const common = {
  bundle: true,
  target: "safari16",
  platform: "browser",
  minify: production,
  sourcemap: false,
  legalComments: "none",
  tsconfig,
  logLevel: "warning",
  define: { "process.env.NODE_ENV": JSON.stringify(production ? "production" : "development") },
};

// The page's script: app.js, the start script, and the pieces the frame loads when a screen is
// first opened (src/frame/screen_loading.ts names them), in one build, so that what they share is in
// chunks of its own and runs once.
const piecesFile = path.join(here, "src/frame/screen_loading.ts");
const pieceSource = await readFile(piecesFile, "utf8");
const entries = { app: path.join(here, "src/main.tsx") };
for (const m of pieceSource.matchAll(/\bpiece<typeof import\("\.\.\/([^"]+)"\)>\("([^"]*)"\)/g)) {
  if (m[2] !== `../${m[1]}`) fail(`${piecesFile}: the piece "${m[2]}" is typed as "../${m[1]}"`);
  const source = [".tsx", ".ts"].map((ext) => path.join(here, "src", m[1] + ext)).find((f) => existsSync(f));
  if (!source) fail(`${piecesFile}: no source for the piece "${m[2]}"`);
  entries[`pieces/${m[1]}`] = source;
}
const declared = (pieceSource.match(/\bpiece</g) ?? []).length - 1; // one is the function itself
if (Object.keys(entries).length - 1 !== declared) fail(`${piecesFile}: a piece is written in a form this build does not read`);
const pageBuild = (entryPoints, plugins = []) =>
  build({
    ...common,
    entryPoints,
    outdir: out,
    format: "esm",
    splitting: true,
    chunkNames: "pieces/chunks/[name]-[hash]",
    metafile: true,
    plugins,
  });
let page = await pageBuild(entries);
// esbuild makes a chunk for each set of entries that share code, so the start script came as
// dozens of chunks, each a request of its own before the first line runs. Every piece is loaded
// after the start script has run, so a piece may as well reach all of the start script's modules:
// built again with each piece importing them first, they are shared by every entry and come as
// one chunk. The pieces' own code and what they share among themselves split as before.
{
  const first = pieceSizes(page.metafile, out);
  const startModules = new Set();
  for (const file of first.start_files)
    for (const input of Object.keys(page.metafile.outputs[path.relative(process.cwd(), path.join(out, file))]?.inputs ?? {}))
      startModules.add(path.resolve(input));
  startModules.delete(entries.app);
  if (startModules.size === 0) fail("the first build's start script names none of its modules");
  if (first.start_files.length > 2) {
    const imports = [...startModules].map((m) => `import ${JSON.stringify(m)};`).join("\n");
    const wrapped = {};
    for (const [name, source] of Object.entries(entries)) {
      // `export *` passes on every export but a default one.
      if (name !== "app" && /\bexport\s+default\b/.test(await readFile(source, "utf8"))) fail(`${source}: a piece has named exports only`);
      wrapped[name] = name === "app" ? source : `klv-piece:${source}`;
    }
    const withStart = {
      name: "pieces-import-the-start",
      setup(b) {
        b.onResolve({ filter: /^klv-piece:/ }, (args) => ({ path: args.path.slice("klv-piece:".length), namespace: "klv-piece" }));
        b.onLoad({ filter: /.*/, namespace: "klv-piece" }, (args) => ({
          contents: `${imports}\nexport * from ${JSON.stringify(args.path)};\n`,
          resolveDir: here,
          loader: "ts",
        }));
      },
    };
    await rm(out, { recursive: true, force: true });
    await mkdir(out, { recursive: true });
    page = await pageBuild(wrapped, [withStart]);
  }
}
const sizes = pieceSizes(page.metafile, out);
// Held in the production build, which the window ships; a development build is not minified.
if (production && sizes.start > START_LIMIT)
  fail(`the start script (app.js and the chunks it imports) is ${sizes.start} bytes, above ${START_LIMIT}: move what the first screen does not need into a piece`);
await writeFile(path.join(out, "..", "page_sizes.json"), JSON.stringify(sizes, null, 2) + "\n");

// editor.js gets an idle callback of its own (the end of src/components/codemirror/codemirror_loader.ts): one in
// the page's global scope would be found by the terminal library too.
for (const [entry, file, inject] of [
  ["src/features/terminals/xterm_library.ts", "terminal.js", []],
  ["src/components/codemirror/codemirror_library.ts", "editor.js", [path.join(here, "src/components/codemirror/codemirror_loader.ts")]],
  ["src/components/chart_library.ts", "chart.js", []],
])
  await build({ ...common, entryPoints: [path.join(here, entry)], outfile: path.join(out, file), format: "iife", inject });
for (const name of await readdir(path.join(here, "public")))
  await copyFile(path.join(here, "public", name), path.join(out, name));
// The start script's chunks are asked for with app.js rather than one import level at a time.
const index = path.join(out, "index.html");
const script = '<script type="module" src="app.js"></script>';
const html = await readFile(index, "utf8");
if (!html.includes(script)) fail(`${index} does not load the start script as ${script}`);
const preloads = sizes.start_files.filter((f) => f !== "app.js").map((f) => `<link rel="modulepreload" href="${f}">\n  `);
await writeFile(index, html.replace(script, preloads.join("") + script));
// The terminal's style sheet, and the terminal fonts as assets of their own, each loaded the
// first time a terminal uses it: only the Latin regular and bold faces.
await copyFile(path.join(here, "node_modules/@xterm/xterm/css/xterm.css"), path.join(out, "xterm.css"));
// The charts' style sheet (uPlot's own: legend, cursor, selection).
await copyFile(path.join(here, "node_modules/uplot/dist/uPlot.min.css"), path.join(out, "chart.css"));
// The style sheets as one: index.html names them in cascade order, and a parser-inserted script
// waits for every sheet before it, so that each sheet was a request of its own between the page
// and its first script. Their text, in that order, is app.css, and the page links only it.
{
  const html = await readFile(index, "utf8");
  const link = /<link rel="stylesheet" href="([^"]+)">\n?\s*/g;
  const sheets = [...html.matchAll(link)].map((m) => m[1]);
  if (sheets.length === 0) fail(`${index} links no style sheet`);
  const texts = [];
  for (const sheet of sheets) {
    const text = await readFile(path.join(out, sheet), "utf8");
    // A relative url() or an @import would then resolve from app.css, or not at all.
    if (/@import|url\(\s*['"]?(?![a-z]+:|#)/i.test(text)) fail(`${sheet}: imports or links a file relative to itself, which one bundled sheet cannot keep`);
    texts.push(`/* ${sheet} */\n${text}\n`);
    await rm(path.join(out, sheet));
  }
  await writeFile(path.join(out, "app.css"), texts.join(""));
  let first = true;
  await writeFile(index, html.replace(link, () => (first ? ((first = false), '<link rel="stylesheet" href="app.css">\n  ') : "")));
}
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
