// Builds the shell page into one folder that the host serves as its asset table:
//   lumen.html, /assets/ (hashed script, stylesheet, KaTeX fonts, pdf.js worker),
//   /pdfjs/{cmaps,standard_fonts,wasm,iccs}/ and /licenses/WINDOWS-NOTICES.txt.
// Beside it, the desktop hosts' bridge scripts (linux.js, windows.js), which the hosts inject rather than serve.
// Usage: node build.mjs [output folder] [bridge folder]   (defaults: page/dist, host-bridge beside the output)
import { createHash } from 'node:crypto';
import { cpSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { basename, dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';
import { projectVersion } from './cmake/version.mjs';

const root = dirname(fileURLToPath(import.meta.url));
const out = resolve(process.argv[2] ?? join(root, 'dist'));
const bridgeOut = resolve(process.argv[3] ?? join(out, '..', 'host-bridge'));
const modules = join(root, 'node_modules');

const shortHash = (bytes) => createHash('sha256').update(bytes).digest('hex').slice(0, 10).toUpperCase();

rmSync(out, { recursive: true, force: true });
mkdirSync(join(out, 'assets'), { recursive: true });

// The worker is shipped as pdf.js built it; only its name gains a content hash.
const workerSource = readFileSync(join(modules, 'pdfjs-dist/build/pdf.worker.min.mjs'));
const workerName = `pdf.worker-${shortHash(workerSource)}.mjs`;
writeFileSync(join(out, 'assets', workerName), workerSource);

const result = await esbuild.build({
  absWorkingDir: root,
  entryPoints: { lumen: 'src/main.ts', styles: 'styles/lumen.css' },
  outdir: join(out, 'assets'),
  entryNames: '[name]-[hash]',
  assetNames: '[name]-[hash]',
  chunkNames: 'chunk-[hash]',
  bundle: true,
  // Modules imported on demand (pdf.js) become chunks of their own, fetched when first needed.
  splitting: true,
  format: 'esm',
  target: ['chrome110', 'safari16'],
  minify: true,
  legalComments: 'none',
  metafile: true,
  loader: { '.woff2': 'file', '.woff': 'file', '.ttf': 'file' },
  define: {
    LUMEN_PDF_WORKER_URL: JSON.stringify(`/assets/${workerName}`),
    LUMEN_VERSION: JSON.stringify(projectVersion()),
  },
  logLevel: 'warning',
});

// Each host's bridge is one self-contained classic script: a host injects it as source text, before any module.
await esbuild.build({
  absWorkingDir: root,
  entryPoints: { linux: 'src/host-bridge/linux.ts', windows: 'src/host-bridge/windows.ts' },
  outdir: bridgeOut,
  bundle: true,
  format: 'iife',
  target: ['chrome110', 'safari16'],
  legalComments: 'none',
  banner: { js: "// Lumen's host bridge, built by page/build.mjs from page/src/host-bridge/." },
  logLevel: 'warning',
});

const outputs = Object.entries(result.metafile.outputs);
const entryFile = (entry) => {
  const found = outputs.find(([, meta]) => meta.entryPoint === entry);
  if (!found) throw new Error(`esbuild produced no output for ${entry}`);
  return '/' + relative(out, resolve(root, found[0])).split('\\').join('/');
};
const script = entryFile('src/main.ts');
const stylesheet = entryFile('styles/lumen.css');
// Chunks the entry imports statically are announced in the page, so they arrive with the entry instead of after it.
// Chunks imported on demand (reply formatting, pdf.js) are left to load when asked for.
const entryMeta = outputs.find(([, meta]) => meta.entryPoint === 'src/main.ts')[1];
const preloads = entryMeta.imports
  .filter((i) => i.kind === 'import-statement')
  .map(
    (i) => `<link rel="modulepreload" href="/${relative(out, resolve(root, i.path)).split('\\').join('/')}" />\n    `,
  )
  .join('');

const html = readFileSync(join(root, 'lumen.html'), 'utf8')
  .replace('<script type="module" src="%SCRIPT%">', `${preloads}<script type="module" src="${script}">`)
  .replace('%STYLESHEET%', stylesheet);
if (html.includes('%')) throw new Error('lumen.html still holds a placeholder');
writeFileSync(join(out, 'lumen.html'), html);

for (const folder of ['cmaps', 'standard_fonts', 'wasm', 'iccs']) {
  cpSync(join(modules, 'pdfjs-dist', folder), join(out, 'pdfjs', folder), { recursive: true });
}

// Notices: every npm package whose code or files ship in the output, with each licence file it carries
// (root and the folders we copy), then the native libraries the program links.
const shipped = new Set(['pdfjs-dist']);
for (const input of Object.keys(result.metafile.inputs)) {
  const match = input.match(/node_modules\/((?:@[^/]+\/)?[^/]+)\//);
  if (match) shipped.add(match[1]);
}
const licenceFiles = (dir) =>
  readdirSync(dir)
    .filter((name) => /^(licen[cs]e|copying|notice)/i.test(name) && statSync(join(dir, name)).isFile())
    .sort()
    .map((name) => join(dir, name));

const sections = [];
for (const name of [...shipped].sort()) {
  const dir = join(modules, name);
  const pkg = JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8'));
  const files = [dir, ...['cmaps', 'standard_fonts', 'wasm', 'iccs'].map((f) => join(dir, f))]
    .filter((d) => existsSync(d) && statSync(d).isDirectory())
    .flatMap(licenceFiles);
  if (files.length === 0) throw new Error(`${name} ships no licence file`);
  const texts = files.map((file) => {
    const label = relative(dir, file);
    return `--- ${label} ---\n${readFileSync(file, 'utf8').trim()}\n`;
  });
  const licence = String(pkg.license ?? 'see below').replace(/^\((.*)\)$/, '$1');
  sections.push(`${pkg.name} ${pkg.version} (${licence})\n\n${texts.join('\n')}`);
}
const native = JSON.parse(readFileSync(join(root, 'native-licenses.json'), 'utf8'));
const nativeText = native.libraries
  .map((lib) => `${lib.name} — ${lib.license}${lib.note ? `\n  ${lib.note}` : ''}`)
  .join('\n');
const rule = '='.repeat(78);
const notices = [
  'Lumen — third-party notices',
  '',
  'Lumen includes the following open-source software. Each notice is reproduced as its authors ship it.',
  '',
  rule,
  'Page components',
  rule,
  '',
  sections.join(`\n${'-'.repeat(78)}\n\n`),
  rule,
  'Native libraries',
  rule,
  '',
  native.preamble,
  '',
  nativeText,
  '',
].join('\n');
mkdirSync(join(out, 'licenses'), { recursive: true });
writeFileSync(join(out, 'licenses', 'WINDOWS-NOTICES.txt'), notices);

console.log(`page built into ${out} (${basename(script)}, ${basename(stylesheet)}, ${shipped.size} packages noticed)`);
