// Bundles the console into dist/ (or --out DIR): dist/index.html and dist/assets/.
//   node build.mjs            one optimised build
//   node build.mjs --watch    rebuild on every change (with source maps); reload the browser
// The terminal and SQL pages are loaded on demand, so esbuild splits them into chunks of their own.
import * as esbuild from 'esbuild';
import { createHash } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync, renameSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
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

// index.html names the entry files with a content hash in the query, so a browser that kept an
// older copy fetches the new one; chunks carry their hash in their names already.
function writeIndex() {
  const template = readFileSync(join(here, 'src', 'index.html'), 'utf8');
  const html = template
    .replace('%STYLE%', `/assets/main.css?v=${hashOf(join(assets, 'main.css'))}`)
    .replace('%SCRIPT%', `/assets/main.js?v=${hashOf(join(assets, 'main.js'))}`);
  const tmp = join(outDir, '.index.html.tmp');
  writeFileSync(tmp, html);
  renameSync(tmp, join(outDir, 'index.html'));
}

// Watch builds leave the chunks of earlier builds behind; keep only what this build wrote.
function removeStale(metafile) {
  const keep = new Set(Object.keys(metafile.outputs).map((f) => resolve(here, f)));
  for (const name of readdirSync(assets)) {
    const file = join(assets, name);
    if (!keep.has(file)) rmSync(file, { force: true });
  }
}

// What the first page load fetches (the entries and what they import statically) and the rest.
function summary(metafile) {
  const outputs = metafile.outputs;
  const gz = (file) => gzipSync(readFileSync(resolve(here, file))).length;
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
      removeStale(result.metafile);
      console.log(summary(result.metafile));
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
