// The page's Commands table (src/backend/backend.ts) against the backend's command table: the same commands, each
// with the same arguments, and no argument the page may send in a form the backend refuses. Both sides are read as
// source text, so the check needs neither a build nor a running backend: the backend's commands are the Command
// literals registered anywhere under backend/ (name, argument list, where it runs), found wherever they live.

import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

interface BackendArg {
  name: string;
  kind: string;
  /** Whether the backend takes null or an absent value for it. */
  nullable: boolean;
}

interface PageArg {
  name: string;
  type: string;
  optional: boolean;
}

/** A command literal: `{"name", {{"arg", ArgKind::Kind[, or_null]}, …}, RunsOn::…`, namespaces allowed. */
const COMMAND_LITERAL = /\{\s*"([a-z_]+)"\s*,\s*\{((?:[^{}]|\{[^{}]*\})*)\}\s*,\s*(?:\w+::)*RunsOn::/g;
const ARG_LITERAL = /\{\s*"([a-z_]+)"\s*,\s*(?:\w+::)*ArgKind::(\w+)\s*(?:,\s*(true|false)\s*)?\}/g;

function backendCommands(sources: string[]): Map<string, BackendArg[]> {
  const commands = new Map<string, BackendArg[]>();
  for (const source of sources) {
    for (const [, name, list] of source.matchAll(COMMAND_LITERAL)) {
      assert.ok(!commands.has(name), `the backend registers ${name} twice`);
      const args = [...list.matchAll(ARG_LITERAL)].map(([, arg, kind, orNull]) => ({
        name: arg,
        kind,
        // A display index is a number or null by its kind.
        nullable: orNull === 'true' || kind === 'DisplayIndex',
      }));
      // Whatever between the braces is not an argument literal means the pattern above no longer reads the table.
      const leftover = list.replace(ARG_LITERAL, '').replace(/[\s,]/g, '');
      assert.equal(leftover, '', `${name}'s arguments are written in a form this check does not read`);
      commands.set(name, args);
    }
  }
  return commands;
}

/** The text from `open` (an opening bracket) to its closing bracket, both included. */
function balanced(text: string, open: number): string {
  const pairs: Record<string, string> = { '{': '}', '<': '>', '(': ')', '[': ']' };
  const stack: string[] = [];
  for (let i = open; i < text.length; i++) {
    const c = text[i];
    if (c in pairs) stack.push(pairs[c]);
    else if (c === stack[stack.length - 1]) {
      stack.pop();
      if (stack.length === 0) return text.slice(open, i + 1);
    }
  }
  throw new Error(`unbalanced brackets after ${text.slice(open, open + 40)}`);
}

/** The members of a `{ … }` type, split at its own top-level separators. */
function members(body: string): string[] {
  const inner = body.slice(1, -1);
  const found: string[] = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i <= inner.length; i++) {
    const c = inner[i];
    if (c === '{' || c === '<' || c === '(' || c === '[') depth++;
    else if (c === '}' || c === '>' || c === ')' || c === ']') depth--;
    else if (depth === 0 && (c === ';' || c === ',' || c === undefined)) {
      const member = inner.slice(start, i).trim();
      if (member) found.push(member);
      start = i + 1;
    }
  }
  return found;
}

function pageCommands(source: string): Map<string, PageArg[]> {
  const at = source.indexOf('export interface Commands {');
  assert.ok(at >= 0, 'the page has no Commands table');
  const table = balanced(source, source.indexOf('{', at));
  const commands = new Map<string, PageArg[]>();
  for (const member of members(table)) {
    const [, name, rest] = member.match(/^(\w+):\s*([\s\S]*)$/)!;
    const argsAt = rest.indexOf('args:');
    assert.ok(argsAt >= 0, `${name} has no args`);
    const type = rest.slice(argsAt + 'args:'.length).trimStart();
    const args = type.startsWith('Record<string, never>')
      ? []
      : members(balanced(type, 0)).map((arg) => {
          const [, argName, optional, argType] = arg.match(/^(\w+)(\?)?:\s*([\s\S]*)$/)!;
          return { name: argName, type: argType.replace(/\s+/g, ' ').trim(), optional: optional === '?' };
        });
    commands.set(name, args);
  }
  return commands;
}

/** The kinds the backend may check a page type as: a string-literal alias is text, an array a list, and so on. */
function kindsOf(type: string, source: string): string[] {
  if (type === 'unknown') return ['Any'];
  if (type === 'string') return ['Text'];
  if (type === 'boolean') return ['Boolean'];
  if (type === 'number') return ['Number', 'DisplayIndex'];
  if (type.endsWith('[]')) return ['List'];
  if (type.startsWith('{') || type.startsWith('Record<')) return ['Object'];
  const alias = source.match(new RegExp(`export type ${type} =([^;]*);`));
  const literals = alias?.[1].split('|').filter((part) => part.trim() !== '');
  if (literals?.length && literals.every((part) => /^\s*'[^']*'\s*$/.test(part))) return ['Text'];
  return [];
}

/** Every difference between the two tables, as a sentence each. */
function differences(backend: Map<string, BackendArg[]>, page: Map<string, PageArg[]>, pageSource: string): string[] {
  const found: string[] = [];
  for (const name of backend.keys()) if (!page.has(name)) found.push(`the page's table lacks ${name}`);
  for (const [name, pageArgs] of page) {
    const backendArgs = backend.get(name);
    if (!backendArgs) {
      found.push(`the backend registers no ${name}`);
      continue;
    }
    for (const arg of backendArgs) {
      if (!pageArgs.some((p) => p.name === arg.name)) found.push(`${name}: the page does not send ${arg.name}`);
    }
    for (const arg of pageArgs) {
      const expected = backendArgs.find((b) => b.name === arg.name);
      if (!expected) {
        found.push(`${name}: the backend takes no ${arg.name}`);
        continue;
      }
      const parts = arg.type.split('|').map((part) => part.trim());
      const base = parts.filter((part) => part !== 'null').join(' | ');
      if (expected.kind !== 'Any' && !kindsOf(base, pageSource).includes(expected.kind)) {
        found.push(`${name}: ${arg.name} is ${arg.type} on the page and ${expected.kind} in the backend`);
      }
      // A JSON null passes a check of any value; an absent argument passes only where the backend allows it.
      const mayBeNull = parts.includes('null') && expected.kind !== 'Any';
      if ((arg.optional || mayBeNull) && !expected.nullable) {
        found.push(`${name}: the page may leave ${arg.name} null or absent`);
      }
    }
  }
  return found;
}

/** Every C++ source under backend/ but its tests. */
function backendSources(folder: string): string[] {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) return entry.name === 'tests' ? [] : backendSources(path);
    return /\.(cpp|h)$/.test(entry.name) ? [readFileSync(path, 'utf8')] : [];
  });
}

describe('command tables', () => {
  it("the page's Commands table names the backend's commands with their arguments", () => {
    // Tests run bundled from page/<test build folder>/unit/, two levels below the page folder.
    const page = fileURLToPath(new URL('../..', import.meta.url));
    const pageSource = readFileSync(join(page, 'src/backend/backend.ts'), 'utf8');
    const backend = backendCommands(backendSources(join(page, '../backend')));
    const table = pageCommands(pageSource);
    assert.ok(backend.size >= 10 && backend.has('generate'), `read only ${[...backend.keys()]} from the backend`);
    assert.deepEqual(differences(backend, table, pageSource), []);
  });

  it('reports a command or an argument missing on either side, a kind that differs and a null the backend refuses', () => {
    const backend = backendCommands([
      `table.add({"open", {{"url", ArgKind::Text}, {"tab", main::ArgKind::Number, true}}, RunsOn::EventLoop, run});
       table.add({"resize", {{"width", ArgKind::Number}, {"display", ArgKind::DisplayIndex}}, main::RunsOn::Task, run});
       table.add({"quit", {}, RunsOn::EventLoop, run});
       table.add({"pick", {{"kind", ArgKind::Text}, {"where", ArgKind::Any, true}}, RunsOn::Task, run});
       table.add({"save", {{"state", ArgKind::Any}, {"note", ArgKind::Any}}, RunsOn::Task, run});`,
    ]);
    const pageSource = `export type Shape =
        | 'a'
        | 'b';
      export interface Commands {
        open: { args: { url: string[]; window: number }; answer: null };
        resize: { args: { width: number; display: number | null }; answer: Size };
        pick: { args: { kind: Shape; where?: unknown }; answer: unknown };
        close: { args: Record<string, never>; answer: null };
        save: { args: { state: unknown; note?: unknown }; answer: null };
        name: { args: { text: string | null }; answer: null };
      }`;
    const page = pageCommands(pageSource);
    assert.deepEqual(
      differences(new Map([...backend, ['name', [{ name: 'text', kind: 'Text', nullable: false }]]]), page, pageSource),
      [
        "the page's table lacks quit",
        'open: the page does not send tab',
        'open: url is string[] on the page and Text in the backend',
        'open: the backend takes no window',
        'the backend registers no close',
        'save: the page may leave note null or absent',
        'name: the page may leave text null or absent',
      ],
    );
  });
});
