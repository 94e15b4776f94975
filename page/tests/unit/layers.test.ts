// The page's modules in layers, a module's folder under src/ being its layer: each module imports only modules of
// the layers before its own (or of its own layer, except that each feature's folder is a unit of its own and
// features never import each other), and no import circle exists anywhere. The graph is
// the one esbuild bundles from main.ts and from the host bridge's entries: run-time imports, type-only imports left
// out. The host bridge is injected apart from the page, so it stands first and takes nothing of the page with it.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';

interface Layer {
  /** The folder under src/ that holds the layer's modules ('' for the entry beside them). */
  folder: string;
  /** npm packages the layer's modules may import. */
  packages: string[];
  /** Whether the layer is made of separate units, one folder each, that never import one another. */
  separate: boolean;
}

const LAYERS: Layer[] = [
  { folder: 'host-bridge', packages: [], separate: false },
  { folder: 'base', packages: [], separate: false },
  { folder: 'store', packages: [], separate: false },
  { folder: 'backend', packages: [], separate: false },
  { folder: 'markup', packages: ['dompurify', 'katex', 'marked'], separate: false },
  { folder: 'features', packages: ['pdfjs-dist'], separate: true },
  { folder: 'shell', packages: [], separate: false },
  { folder: 'render', packages: ['morphdom'], separate: false },
  { folder: '', packages: [], separate: false },
];

/** Module name (path under src/ without .ts) → what it imports: other modules by name, packages as "npm:x". */
type Graph = Map<string, string[]>;

/** Where a module sits: its layer's index, and the unit within the layer (its feature's folder, say). */
function placeOf(module: string, layers: Layer[]): { at: number; unit: string } | undefined {
  const parts = module.split('/');
  const folder = parts.length > 1 ? parts[0] : '';
  // Beside the folders sits the entry alone; a feature's modules sit in a folder of the feature's own.
  if (folder === '' && module !== 'main') return undefined;
  const at = layers.findIndex((layer) => layer.folder === folder);
  if (at < 0 || (layers[at].separate && parts.length < 3)) return undefined;
  return { at, unit: layers[at].separate ? parts.slice(0, 2).join('/') : folder };
}

const layerName = (layer: Layer) => layer.folder || 'entry';

/** Every import against the layer order, and every module that sits in no layer's folder. */
function layerViolations(graph: Graph, layers: Layer[] = LAYERS): string[] {
  const found: string[] = [];
  for (const [module, imports] of graph) {
    const from = placeOf(module, layers);
    if (from === undefined) {
      found.push(`${module} is in no layer`);
      continue;
    }
    const layer = layers[from.at];
    for (const target of imports) {
      if (target.startsWith('npm:')) {
        const name = target.slice('npm:'.length);
        if (!layer.packages.includes(name)) found.push(`${module} (${layerName(layer)}) imports the package ${name}`);
        continue;
      }
      const to = placeOf(target, layers);
      if (to === undefined) continue; // reported as a module of its own
      if (to.at > from.at || (to.at === from.at && to.unit !== from.unit)) {
        found.push(`${module} (${layerName(layer)}) imports ${target} (${layerName(layers[to.at])})`);
      }
    }
  }
  return found;
}

/** Every import circle, each once, as the path around it. */
function importCycles(graph: Graph): string[] {
  const cycles = new Set<string>();
  const state = new Map<string, 'open' | 'done'>();
  const path: string[] = [];
  const visit = (module: string) => {
    state.set(module, 'open');
    path.push(module);
    for (const target of graph.get(module) ?? []) {
      if (!graph.has(target)) continue;
      if (state.get(target) === 'open') {
        const circle = path.slice(path.indexOf(target));
        // The same circle found from another start is written from its smallest name.
        const first = circle.indexOf([...circle].sort()[0]);
        const turned = [...circle.slice(first), ...circle.slice(0, first)];
        cycles.add([...turned, turned[0]].join(' → '));
      } else if (!state.has(target)) {
        visit(target);
      }
    }
    path.pop();
    state.set(module, 'done');
  };
  for (const module of [...graph.keys()].sort()) if (!state.has(module)) visit(module);
  return [...cycles];
}

async function pageGraph(): Promise<Graph> {
  // Tests run bundled from page/<test build folder>/unit/, two levels below the page folder.
  const page = fileURLToPath(new URL('../..', import.meta.url));
  const result = await esbuild.build({
    absWorkingDir: page,
    entryPoints: ['src/main.ts', 'src/host-bridge/linux.ts', 'src/host-bridge/windows.ts'],
    outdir: 'unused',
    bundle: true,
    write: false,
    metafile: true,
    format: 'esm',
    packages: 'external',
    define: { LUMEN_PDF_WORKER_URL: '""' },
    logLevel: 'silent',
  });
  const name = (path: string) => path.replace(/^src\//, '').replace(/\.ts$/, '');
  const graph: Graph = new Map();
  for (const [path, input] of Object.entries(result.metafile.inputs)) {
    if (!path.startsWith('src/')) continue;
    graph.set(
      name(path),
      input.imports.map((i) => (i.external ? `npm:${i.path.match(/^(@[^/]+\/)?[^/]+/)![0]}` : name(i.path))),
    );
  }
  return graph;
}

describe('page layers', () => {
  it('the page has no import circle and no import against the layer order', async () => {
    const graph = await pageGraph();
    assert.ok(graph.has('main') && graph.size > 10, `graph of ${[...graph.keys()]}`);
    assert.deepEqual(importCycles(graph), []);
    assert.deepEqual(layerViolations(graph), []);
  });

  it('finds circles, backward imports, features importing features and stray packages', () => {
    const graph: Graph = new Map([
      ['host-bridge/linux', ['base/document']],
      ['base/document', []],
      ['store/store', ['base/document', 'features/chat/chat']],
      ['features/chat/chat', ['store/store', 'features/chat/list', 'features/grammar/grammar', 'npm:marked']],
      ['features/chat/list', []],
      ['features/grammar/grammar', ['store/store']],
      ['features/loose', []],
      ['shell/views', ['features/chat/chat']],
      ['stray', []],
      ['elsewhere/stray', []],
    ]);
    assert.deepEqual(importCycles(graph), ['features/chat/chat → store/store → features/chat/chat']);
    assert.deepEqual(layerViolations(graph), [
      'host-bridge/linux (host-bridge) imports base/document (base)',
      'store/store (store) imports features/chat/chat (features)',
      'features/chat/chat (features) imports features/grammar/grammar (features)',
      'features/chat/chat (features) imports the package marked',
      'features/loose is in no layer',
      'stray is in no layer',
      'elsewhere/stray is in no layer',
    ]);
  });
});
