// Bundles every *.test.ts under the given folders with esbuild into page/.test-build/ and runs them with node's
// test runner. Prints node's own report, then one closing line "N passed, N failed".
// Usage: node tests/run.mjs unit browser            (folders under tests/, or single files: browser/chat.test.ts)
import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';
import { projectVersion } from '../cmake/version.mjs';

const page = fileURLToPath(new URL('..', import.meta.url));
// LUMEN_TEST_BUILD names another folder beside .test-build, so two runs in one working tree do not share output.
const outdir = join(page, process.env.LUMEN_TEST_BUILD || '.test-build');
const folders = process.argv.slice(2).length ? process.argv.slice(2) : ['unit', 'browser'];

const findTests = (dir) =>
  statSync(dir).isFile()
    ? [dir]
    : readdirSync(dir).flatMap((name) => {
        const path = join(dir, name);
        if (statSync(path).isDirectory()) return findTests(path);
        return name.endsWith('.test.ts') ? [path] : [];
      });

const entries = folders.flatMap((folder) => findTests(join(page, 'tests', folder)));
rmSync(outdir, { recursive: true, force: true });
mkdirSync(outdir, { recursive: true });
await esbuild.build({
  absWorkingDir: page,
  entryPoints: entries,
  outdir,
  outbase: join(page, 'tests'),
  bundle: true,
  platform: 'node',
  format: 'esm',
  target: 'node20',
  packages: 'external',
  sourcemap: 'inline',
  outExtension: { '.js': '.mjs' },
  define: { LUMEN_PDF_WORKER_URL: '"/assets/pdf.worker.mjs"', LUMEN_VERSION: JSON.stringify(projectVersion()) },
  logLevel: 'warning',
});

const built = entries.map((entry) => join(outdir, relative(join(page, 'tests'), entry)).replace(/\.ts$/, '.mjs'));
const tap = join(outdir, 'report.tap');
const result = spawnSync(
  process.execPath,
  [
    '--test',
    '--test-concurrency=1',
    '--test-reporter=spec',
    '--test-reporter-destination=stdout',
    '--test-reporter=tap',
    `--test-reporter-destination=${tap}`,
    ...built,
  ],
  { stdio: 'inherit', cwd: page },
);

const report = readFileSync(tap, 'utf8');
const count = (label) => Number(report.match(new RegExp(`^# ${label} (\\d+)$`, 'm'))?.[1] ?? 0);
const passed = count('pass');
const failed = count('fail') + count('cancelled');
console.log(`${passed} passed, ${failed} failed`);
process.exit(result.status === 0 && failed === 0 && passed > 0 ? 0 : 1);
