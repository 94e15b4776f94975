// The Windows native script is only ever run by PowerShell on a student's machine, never here, so a syntax slip
// would first show as every native action failing there. A PowerShell grammar catches it on every test run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { setFlagsFromString } from 'node:v8';
import { Language, Parser, type Node } from 'web-tree-sitter';

// V8 keeps optimising the 1 MB grammar in the background after the tests are done and holds the process for tens of
// seconds on a busy machine; the baseline compiler alone parses the script in milliseconds.
setFlagsFromString('--liftoff-only');
const require = createRequire(import.meta.url);
const scriptPath = new URL('../../../backend/native/windows/lumen-native.ps1', import.meta.url);

let loaded: Promise<Parser> | undefined;
function powershellParser(): Promise<Parser> {
  loaded ??= (async () => {
    await Parser.init();
    const language = await Language.load(require.resolve('tree-sitter-powershell/tree-sitter-powershell.wasm'));
    const parser = new Parser();
    parser.setLanguage(language);
    return parser;
  })();
  return loaded;
}

// Every node the grammar could not read (ERROR) or had to invent (missing), with its line and text.
function problems(source: string, root: Node): string[] {
  const found: string[] = [];
  const visit = (node: Node) => {
    if (node.type === 'ERROR' || node.isMissing) {
      const text = source.slice(node.startIndex, Math.min(node.endIndex, node.startIndex + 60));
      found.push(
        `line ${node.startPosition.row + 1}: ${node.isMissing ? `missing ${node.type || 'token'}` : 'cannot parse'} ${JSON.stringify(text)}`,
      );
      return;
    }
    if (!node.hasError) return;
    for (const child of node.children) if (child) visit(child);
  };
  visit(root);
  return found;
}

test('the native script parses with no error under a PowerShell grammar', async () => {
  const parser = await powershellParser();
  const source = readFileSync(scriptPath, 'utf8');
  const tree = parser.parse(source);
  assert.ok(tree);
  assert.deepEqual(problems(source, tree.rootNode), []);
});

test('the grammar check reports what PowerShell itself would refuse', async () => {
  const parser = await powershellParser();
  const cases = [
    ['an unclosed block', 'function F { if ($a) { 1 }\n'],
    ['an unclosed string', "$x = 'never closed\n"],
    ['a here-string without its end', "$t = @'\ntext\n"],
  ];
  for (const [what, source] of cases) {
    const tree = parser.parse(source);
    assert.ok(tree);
    assert.notDeepEqual(problems(source, tree.rootNode), [], what);
  }
});
