// Browser test rig: Debian's Chromium driven by playwright-core, the built page served from a local folder, and a
// scripted fake host bridge installed before the page's script runs.

import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import type { Server } from 'node:http';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
// @ts-expect-error plain JavaScript helper shared with the preview command
import { serve } from '../../scripts/serve.mjs';

// Tests run bundled from page/.test-build/browser/, two levels below the page folder.
const pageRoot = fileURLToPath(new URL('../..', import.meta.url));

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export const ARTIFACTS = join(pageRoot, '..', 'test-artifacts');

/** The built page: LUMEN_PAGE_DIST when set (the CMake build's output), else page/dist, built when missing. */
export function distDir(): string {
  const dir = process.env.LUMEN_PAGE_DIST || join(pageRoot, 'dist');
  if (!existsSync(join(dir, 'lumen.html'))) {
    const built = spawnSync(process.execPath, [join(pageRoot, 'build.mjs'), dir], { stdio: 'inherit' });
    if (built.status !== 0) throw new Error(`building the page into ${dir} failed`);
  }
  return dir;
}

export interface Rig {
  browser: Browser;
  server: Server;
  url: string;
  close(): Promise<void>;
}

export async function startRig(): Promise<Rig> {
  const server: Server = await serve(distDir(), 0);
  const address = server.address();
  const port = typeof address === 'object' && address ? address.port : 0;
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
  mkdirSync(ARTIFACTS, { recursive: true });
  return {
    browser,
    server,
    url: `http://127.0.0.1:${port}/lumen.html`,
    async close() {
      await browser.close();
      server.closeAllConnections();
      await new Promise((done) => server.close(done));
    },
  };
}

export interface HostScript {
  /** Results by command name; a command not listed answers null (resize echoes the size asked for). A native action
   * may be scripted on its own as "native_action:<action>", which wins over a plain "native_action" entry; the same
   * naming works in failures and hold. */
  replies?: Record<string, unknown>;
  /** Commands that fail with this sentence. */
  failures?: Record<string, string>;
  /** Commands whose calls stay pending until the test releases them. */
  hold?: string[];
  /** Offer invokeRaw (true unless said otherwise). */
  raw?: boolean;
  /** A keyring: save_key and key_status answer from it (which providers hold a key), as the backend would. */
  keys?: Record<string, boolean>;
  /** Cap on the size resize grants. */
  grant?: { width: number; height: number };
  /** The history as a host that serves it in two steps hands it over (loadState): the first part at once, the rest
   * when the test calls __host.releaseHistory(). */
  history?: { first: unknown; rest: { count: number; firstAt: number[]; others: unknown[] } };
  /** Further members of the bridge object, as a host declares them (e.g. its platform). */
  members?: Record<string, unknown>;
}

export interface HostCall {
  name: string;
  args: any;
  raw?: boolean;
  /** invokeRaw's reuse argument, and how many pieces the text came in. */
  reuse?: { id: number; base: number; same: number[] };
  pieces?: number;
  at: number;
}

/** Runs inside the page before its script: the fake window.lumenHost. */
function installFakeHost(script: HostScript): void {
  const calls: any[] = [];
  const listeners: Record<string, (payload: unknown) => void> = {};
  const held: Record<string, { resolve: (v: unknown) => void; reject: (e: unknown) => void }[]> = {};
  const generations: Record<string, { resolve: (v: unknown) => void; reject: (e: unknown) => void }> = {};
  let dragHandler: ((payload: { type: string }) => void) | null = null;

  const answer = (command: string, args: any): Promise<unknown> => {
    const specific = command === 'native_action' ? `native_action:${args?.action}` : command;
    const has = (table?: Record<string, unknown> | string[]) =>
      Array.isArray(table) ? table.includes(specific) : !!table && specific in table;
    const name = [script.replies, script.failures, script.hold].some(has) ? specific : command;
    if (script.failures && name in script.failures) return Promise.reject(script.failures[name]);
    if (name === 'generate') {
      return new Promise((resolve, reject) => (generations[args.id] = { resolve, reject }));
    }
    if (name === 'stop') {
      const pending = generations[args.id];
      delete generations[args.id];
      pending?.reject('Response stopped');
      return Promise.resolve(null);
    }
    let value: unknown = script.replies && name in script.replies ? script.replies[name] : null;
    if (script.keys && name === 'save_key') {
      script.keys[args.provider] = args.key !== '';
      value = null;
    } else if (script.keys && name === 'key_status') {
      value = { anthropic: false, google: false, openai: false, openrouter: false, ...script.keys };
    }
    if (name === 'resize' && !(script.replies && 'resize' in script.replies)) {
      const cap = script.grant ?? { width: Infinity, height: Infinity };
      value = { width: Math.min(args.width, cap.width), height: Math.min(args.height, cap.height) };
    }
    value = value === undefined ? null : JSON.parse(JSON.stringify(value));
    if (script.hold?.includes(name)) {
      return new Promise((resolve, reject) => {
        (held[name] ??= []).push({ resolve: (v) => resolve(v === undefined ? value : v), reject });
      });
    }
    return Promise.resolve(value);
  };

  const host: any = {
    invoke(name: string, args: any) {
      calls.push({ name, args: JSON.parse(JSON.stringify(args ?? {})), at: performance.now() });
      return answer(name, args);
    },
    listen(event: string, handler: (payload: unknown) => void) {
      calls.push({ name: `listen:${event}`, args: {}, at: performance.now() });
      listeners[event] = handler;
    },
    focusWindow() {
      calls.push({ name: 'focusWindow', args: {}, at: performance.now() });
    },
    onDragDrop(handler: (payload: { type: string }) => void) {
      calls.push({ name: 'onDragDrop', args: {}, at: performance.now() });
      dragHandler = handler;
    },
  };
  Object.assign(host, script.members ?? {});
  if (script.raw !== false) {
    host.invokeRaw = (name: string, json: string | string[], reuse?: unknown) => {
      const text = Array.isArray(json) && json.every((piece) => typeof piece === 'string') ? json.join('') : json;
      if (typeof text !== 'string') throw new Error('invokeRaw takes the arguments as JSON text');
      const args = JSON.parse(text);
      const pieces = Array.isArray(json) ? json.length : 1;
      calls.push({
        name,
        args,
        raw: true,
        reuse: reuse ? JSON.parse(JSON.stringify(reuse)) : undefined,
        pieces,
        at: performance.now(),
      });
      return answer(name, args);
    };
  }
  let releaseHistory = () => {};
  if (script.history) {
    const history = script.history;
    const restReady = new Promise<void>((resolve) => (releaseHistory = resolve));
    host.loadState = () => {
      calls.push({ name: 'loadState', args: {}, at: performance.now() });
      return Promise.resolve({
        first: JSON.parse(JSON.stringify(history.first)),
        rest: () => {
          calls.push({ name: 'loadState:rest', args: {}, at: performance.now() });
          return restReady.then(() => JSON.parse(JSON.stringify(history.rest)));
        },
      });
    };
  }
  const quitHandlers: (() => Promise<void>)[] = [];
  host.beforeQuit = (handler: () => Promise<void>) => quitHandlers.push(handler);
  (window as any).lumenHost = host;
  (window as any).__host = {
    calls,
    emit: (event: string, payload: unknown) => listeners[event]?.(payload),
    drag: (type: string) => dragHandler?.({ type }),
    release: (name: string) => held[name]?.shift()?.resolve(undefined),
    releaseHistory: () => releaseHistory(),
    /** Settles the index-th call still held under name (0 = oldest) with a value or a failure sentence. */
    settle: (name: string, index: number, outcome: { value?: unknown; error?: string }) => {
      const [call] = held[name]?.splice(index, 1) ?? [];
      if (outcome.error !== undefined) call?.reject(outcome.error);
      else call?.resolve(outcome.value ?? null);
    },
    held: (name: string) => held[name]?.length ?? 0,
    finish: (id: string) => {
      generations[id]?.resolve(null);
      delete generations[id];
    },
    fail: (id: string, sentence: string) => {
      generations[id]?.reject(sentence);
      delete generations[id];
    },
    generating: () => Object.keys(generations),
    /** What the host does when the program is asked to end: waits for every beforeQuit handler. */
    quit: () => Promise.all(quitHandlers.map((handler) => handler())).then(() => performance.now()),
  };
}

export interface OpenOptions {
  host?: HostScript | false;
  reducedMotion?: boolean;
  viewport?: { width: number; height: number };
  storage?: string;
  /** Switch the page's Content-Security-Policy off, to see what another defence does on its own. */
  bypassCSP?: boolean;
  /** Runs before the page loads, e.g. to start recording its requests. */
  beforeLoad?: (page: Page, context: BrowserContext) => void | Promise<void>;
  /** Wait for the reply formatting libraries, which load after the first frame (true unless said otherwise). */
  waitForRich?: boolean;
}

export async function openPage(rig: Rig, options: OpenOptions = {}): Promise<{ page: Page; context: BrowserContext }> {
  const context = await rig.browser.newContext({
    viewport: options.viewport ?? { width: 900, height: 720 },
    reducedMotion: options.reducedMotion ? 'reduce' : 'no-preference',
    bypassCSP: options.bypassCSP ?? false,
  });
  const page = await context.newPage();
  await options.beforeLoad?.(page, context);
  const errors: string[] = [];
  page.on('pageerror', (error) => errors.push(error.message));
  (page as any).pageErrors = errors;
  if (options.host !== false) await page.addInitScript(installFakeHost, options.host ?? {});
  if (options.storage !== undefined) {
    await page.addInitScript((text: string) => localStorage.setItem('lumen-preview', text), options.storage);
  }
  await page.goto(rig.url);
  await page.waitForSelector('#lumen-shell header, #lumen-shell.compact, #lumen-shell.modal-shell');
  if (options.waitForRich !== false) {
    await page.waitForFunction(() => performance.getEntriesByName('lumen-rich-ready').length > 0);
  }
  return { page, context };
}

export const calls = (page: Page, name?: string): Promise<HostCall[]> =>
  page.evaluate((n) => (window as any).__host.calls.filter((c: any) => !n || c.name === n), name);

/** The document the page saved last, once everything changed until now is saved: as when the host asks before the
 * program ends, a change whose save timer is still pending is saved at once, and the answer waits for every save
 * in flight. */
export async function savedState(page: Page): Promise<any> {
  await page.evaluate(() => (window as any).__host.quit());
  return (await calls(page, 'save_state')).at(-1)?.args.state;
}

export const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([e, p]) => (window as any).__host.emit(e, p), [event, payload] as const);

/** Waits until the island has stopped moving: a move animates for at most 620 ms, then settles with a final
 * resize; after that no host call arrives and the outline stays put for a few frames. */
export async function settled(page: Page): Promise<void> {
  await page.evaluate(
    () =>
      new Promise<void>((done) => {
        const began = performance.now();
        const surface = document.querySelector('.surface') as HTMLElement | null;
        const snapshot = () => `${(window as any).__host?.calls.length ?? 0}|${surface?.style.cssText ?? ''}`;
        let quiet = 0;
        let last = snapshot();
        const tick = () => {
          const now = snapshot();
          quiet = now === last ? quiet + 1 : 0;
          last = now;
          if (quiet >= 10 && performance.now() - began > 750) done();
          else requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      }),
  );
}

export function axeSource(): string {
  return readFileSync(join(pageRoot, 'node_modules/axe-core/axe.min.js'), 'utf8');
}

// ---- document fixtures ----------------------------------------------------------------------------------------

let counter = 0;
export const id = (prefix = 'id') => `${prefix}-${(++counter).toString(16).padStart(4, '0')}-4000-8000-000000000000`;

export function message(role: 'user' | 'assistant', text: string, status = 'complete') {
  return { id: id(role), role, text, attachments: [], status };
}

export function conversation(title: string, updated: number, messages: unknown[] = [], extra: object = {}) {
  return { id: id('conv'), title, updated, draft: '', attachments: [], messages, ...extra };
}

export function documentWith(conversations: any[], settings: object = {}, current?: string) {
  return { version: 1, current: current ?? conversations[0].id, conversations, settings: { ...settings } };
}
