// Bundles the console into dist/ (or --out DIR): dist/index.html and dist/assets/.
//   node build.mjs            one optimised build, with X.gz written beside each file for the server
//   node build.mjs --watch    rebuild on every change (with source maps, without .gz); reload the browser
// The terminal and SQL pages are loaded on demand, so esbuild splits them into chunks of their own.
import * as esbuild from 'esbuild';
import { createHash } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync, renameSync } from 'node:fs';
import { basename, dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const watch = args.includes('--watch');
const outIndex = args.indexOf('--out');
const outDir = resolve(outIndex >= 0 ? args[outIndex + 1] : join(here, 'dist'));
const assets = join(outDir, 'assets');

const hashOf = (file) => createHash('sha256').update(readFileSync(file)).digest('hex').slice(0, 10);
const kib = (n) => `${(n / 1024).toFixed(1)} KiB`;

// A running server may be reading the old file: the new one takes its name in one step.
function writeReplacing(file, data) {
  const tmp = join(dirname(file), `.${basename(file)}.tmp`);
  writeFileSync(tmp, data);
  renameSync(tmp, file);
}

// index.html names the entry files with a content hash in the query, so a browser that kept an
// older copy fetches the new one; chunks carry their hash in their names already.
function writeIndex() {
  const template = readFileSync(join(here, 'src', 'index.html'), 'utf8');
  const html = template
    .replace('%STYLE%', `/assets/main.css?v=${hashOf(join(assets, 'main.css'))}`)
    .replace('%SCRIPT%', `/assets/main.js?v=${hashOf(join(assets, 'main.js'))}`);
  writeReplacing(join(outDir, 'index.html'), html);
}

// The files a browser fetches: the outputs without source maps, and index.html.
const servedFiles = (metafile) => [
  ...Object.keys(metafile.outputs).filter((f) => !f.endsWith('.map')).map((f) => resolve(here, f)),
  join(outDir, 'index.html'),
];

// X.gz beside each served file X, sent instead of X to browsers that accept gzip (level 9: made
// once, sent many times); written after X, so never older than it. Watch builds write none (and
// removeStale drops earlier ones, which no longer match). Returns the gzip size of each file.
function compress(metafile) {
  const sizes = new Map();
  for (const file of servedFiles(metafile)) {
    const gz = gzipSync(readFileSync(file), { level: 9 });
    sizes.set(file, gz.length);
    if (!watch) writeReplacing(`${file}.gz`, gz);
  }
  return sizes;
}

// Watch builds leave the chunks of earlier builds behind; keep only what this build wrote (and,
// outside watch mode, their .gz), so no .gz outlives its file.
function removeStale(metafile) {
  const keep = new Set(Object.keys(metafile.outputs).map((f) => resolve(here, f)));
  if (!watch) for (const file of servedFiles(metafile)) keep.add(`${file}.gz`);
  for (const name of readdirSync(assets)) {
    const file = join(assets, name);
    if (!keep.has(file)) rmSync(file, { force: true });
  }
  const indexGz = join(outDir, 'index.html.gz');
  if (!keep.has(indexGz)) rmSync(indexGz, { force: true });
}

// What the first page load fetches (the entries and what they import statically) and the rest.
function summary(metafile, sizes) {
  const outputs = metafile.outputs;
  const gz = (file) => sizes.get(resolve(here, file));
  const first = new Set();
  const visit = (file) => {
    if (first.has(file)) return;
    first.add(file);
    for (const imp of outputs[file].imports) if (imp.kind === 'import-statement' && outputs[imp.path]) visit(imp.path);
  };
  const entries = new Set(options.entryPoints);
  for (const [file, out] of Object.entries(outputs)) if (entries.has(out.entryPoint)) visit(file);
  let firstSize = 0, lazySize = 0, lazy = 0;
  for (const file of Object.keys(outputs)) {
    if (file.endsWith('.map')) continue;
    if (first.has(file)) firstSize += gz(file);
    else (lazySize += gz(file)), lazy++;
  }
  return `web: built ${relative(process.cwd(), outDir) || '.'} ` +
    `(first load ${kib(firstSize)} gzip; ${lazy} pages on demand, ${kib(lazySize)} gzip)`;
}

const report = {
  name: 'quillon-report',
  setup(build) {
    build.onEnd((result) => {
      if (result.errors.length > 0) return;
      writeIndex();
      const sizes = compress(result.metafile);
      removeStale(result.metafile);
      console.log(summary(result.metafile, sizes));
    });
  },
};

mkdirSync(assets, { recursive: true });
const options = {
  absWorkingDir: here,
  entryPoints: ['src/main.tsx', 'src/main.css'],
  entryNames: '[name]',
  chunkNames: '[name]-[hash]',
  outdir: assets,
  bundle: true,
  splitting: true,
  format: 'esm',
  target: ['chrome100', 'firefox100', 'safari15'],
  jsx: 'automatic',
  jsxImportSource: 'preact',
  minify: !watch,
  sourcemap: watch,
  metafile: true,
  legalComments: 'none',
  logLevel: 'warning',
  plugins: [report],
};

if (watch) {
  const ctx = await esbuild.context(options);
  await ctx.watch();
  console.log(`web: watching src/ and writing ${outDir}; reload the browser after a change (Ctrl-C stops)`);
} else {
  await esbuild.build(options);
}
