// The page's modules in layers: each module imports only modules of the layers before its own (or of its own
// layer, except that feature modules never import each other), and no import circle exists anywhere. The graph is
// the one esbuild bundles from main.ts and from the host bridge's entries: run-time imports, type-only imports left
// out. The host bridge is injected apart from the page, so it stands first and takes nothing of the page with it.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';

interface Layer {
  name: string;
  modules: string[];
  /** npm packages the layer's modules may import. */
  packages: string[];
  /** Whether modules of this layer may import one another. */
  shared: boolean;
}

const LAYERS: Layer[] = [
  {
    name: 'host bridge',
    modules: ['host-bridge/shared', 'host-bridge/linux', 'host-bridge/windows'],
    packages: [],
    shared: true,
  },
  {
    name: 'base',
    modules: ['records', 'document', 'document-json', 'prepared', 'art', 'host', 'errors'],
    packages: [],
    shared: true,
  },
  { name: 'store', modules: ['store'], packages: [], shared: true },
  { name: 'backend calls', modules: ['backend', 'request'], packages: [], shared: true },
  {
    name: 'markup',
    modules: ['markup', 'markdown', 'rich', 'rich-libraries', 'reply-layout', 'message-html', 'focus', 'shell-query'],
    packages: ['dompurify', 'katex', 'marked'],
    shared: true,
  },
  {
    name: 'features',
    modules: ['attachments', 'chat', 'grammar', 'motion', 'pastes', 'settings'],
    packages: ['pdfjs-dist'],
    shared: false,
  },
  { name: 'shell', modules: ['views', 'navigation', 'actions'], packages: [], shared: true },
  {
    name: 'render',
    modules: ['render', 'reply-view', 'offscreen-chunks', 'opening'],
    packages: ['morphdom'],
    shared: true,
  },
  { name: 'entry', modules: ['main'], packages: [], shared: true },
];

/** Module name (file name under src/ without .ts) → what it imports: other modules by name, packages as "npm:x". */
type Graph = Map<string, string[]>;

/** Every import against the layer table, and every module the table does not place. */
function layerViolations(graph: Graph, layers: Layer[] = LAYERS): string[] {
  const layerOf = new Map<string, number>();
  layers.forEach((layer, index) => layer.modules.forEach((module) => layerOf.set(module, index)));
  const found: string[] = [];
  for (const [module, imports] of graph) {
    const at = layerOf.get(module);
    if (at === undefined) {
      found.push(`${module} is in no layer`);
      continue;
    }
    const layer = layers[at];
    for (const target of imports) {
      if (target.startsWith('npm:')) {
        const name = target.slice('npm:'.length);
        if (!layer.packages.includes(name)) found.push(`${module} (${layer.name}) imports the package ${name}`);
        continue;
      }
      const to = layerOf.get(target);
      if (to === undefined) continue; // reported as a module of its own
      if (to > at || (to === at && !layer.shared)) {
        found.push(`${module} (${layer.name}) imports ${target} (${layers[to].name})`);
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
      ['host-bridge/linux', ['document']],
      ['document', []],
      ['store', ['document', 'chat']],
      ['chat', ['store', 'grammar', 'npm:marked']],
      ['grammar', ['store']],
      ['views', ['chat']],
      ['stray', []],
    ]);
    assert.deepEqual(importCycles(graph), ['chat → store → chat']);
    assert.deepEqual(layerViolations(graph), [
      'host-bridge/linux (host bridge) imports document (base)',
      'store (store) imports chat (features)',
      'chat (features) imports grammar (features)',
      'chat (features) imports the package marked',
      'stray is in no layer',
    ]);
  });
});
