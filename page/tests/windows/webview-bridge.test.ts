// The page's Windows path in a real Chromium (WebView2 is Chromium): the built page with the Windows host's built
// bridge script, under the Windows host's Content-Security-Policy, on its origin, talking through a stand-in for
// window.chrome.webview that speaks to the real command table exactly as the Windows bridge does. Messages from
// the page are accepted only as strings from the app's origin, calls only when they start with their id; answers
// and events arrive as parsed JSON objects (what PostWebMessageAsJson delivers).
//
// Needs LUMEN_BINARY: a built lumen, whose headless host (JSON lines) plays the backend behind the stand-in.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve, sep } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type Page } from 'playwright-core';
import { CHROMIUM_ARGS, distDir } from '../browser/harness.ts';

const repo = fileURLToPath(new URL('../../..', import.meta.url));
const ORIGIN = 'https://lumen.localhost';
// Starts a call that reuses pieces of the one before it (see page/src/host-bridge/shared.ts).
const MARK = '\u0001';

/** The Windows host's bridge script as the page build leaves it, beside the built page. */
function windowsBridge(): string {
  const dist = resolve(distDir());
  const script = join(dirname(dist), 'host-bridge', 'windows.js');
  if (!existsSync(script)) {
    const built = spawnSync(process.execPath, [join(repo, 'page/build.mjs'), dist], { stdio: 'inherit' });
    assert.equal(built.status, 0, 'the page build makes the bridge scripts');
  }
  return script;
}

/** The policy the Windows host sends with every asset, read from its source so the two cannot drift. */
function windowsPolicy(): string {
  const source = readFileSync(join(repo, 'backend/platform/windows/assets.cpp'), 'utf8');
  const match = source.match(/kContentSecurityPolicy\s*=\s*((?:\s*"(?:[^"\\]|\\.)*")+)\s*;/);
  assert.ok(match, 'the Windows host names its Content-Security-Policy');
  return [...match[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]).join('');
}

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.mjs': 'text/javascript',
  '.css': 'text/css',
  '.woff2': 'font/woff2',
  '.wasm': 'application/wasm',
};

/** Runs in the page before anything else: what WebView2 gives a page as window.chrome.webview. */
function installWebView(): void {
  const listeners: ((event: { data: unknown }) => void)[] = [];
  const toHost = (window as any).__lumenToHost as (message: unknown, files: unknown) => void;
  (window as any).chrome = {
    webview: {
      postMessage(message: unknown) {
        toHost(message, null);
      },
      postMessageWithAdditionalObjects(message: unknown, objects: ArrayLike<File>) {
        toHost(
          message,
          [...Array.from(objects)].map((file) => ({ name: file.name, size: file.size })),
        );
      },
      addEventListener(type: string, handler: (event: { data: unknown }) => void) {
        if (type === 'message') listeners.push(handler);
      },
      removeEventListener(type: string, handler: (event: { data: unknown }) => void) {
        const at = listeners.indexOf(handler);
        if (type === 'message' && at >= 0) listeners.splice(at, 1);
      },
    },
  };
  (window as any).__lumenFromHost = (json: string) => {
    const data = JSON.parse(json);
    for (const handler of [...listeners]) handler({ data });
  };
}

/** A local model server: Ollama's tag list and an OpenAI-style chat stream of a few pieces. */
const PIECES = ['The **derivative** of ', '$x^2$', ' is $2x$.', ' 🎉'];
function startProvider(): Promise<Server> {
  const server = createServer((request, response) => {
    if (request.url === '/api/tags') {
      response.writeHead(200, { 'content-type': 'application/json' });
      response.end(JSON.stringify({ models: [{ name: 'llama-mock' }] }));
      return;
    }
    if (request.url === '/v1/chat/completions') {
      request.resume();
      response.writeHead(200, { 'content-type': 'text/event-stream' });
      let at = 0;
      const next = () => {
        if (at < PIECES.length) {
          const chunk = { choices: [{ index: 0, delta: { content: PIECES[at++] }, finish_reason: null }] };
          response.write(`data: ${JSON.stringify(chunk)}\n\n`);
          setTimeout(next, 30);
        } else {
          response.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] })}\n\n`);
          response.end('data: [DONE]\n\n');
        }
      };
      next();
      return;
    }
    response.writeHead(404).end();
  });
  return new Promise((done) => server.listen(0, '127.0.0.1', () => done(server)));
}

interface Host {
  page: Page;
  /** Every line the backend wrote, in order. */
  lines: string[];
  /** The commands the page called, in order. */
  sent: string[];
  /** Host messages (not calls) the page posted: focus, drop. */
  hostMessages: { message: string; files: { name: string; size: number }[] | null }[];
  /** Where the files dropped on the page lie: the path WebView2 gives each dropped file is this folder's. */
  dropFolder: string;
  /** Posts that the Windows host would ignore (not text, not a call). */
  ignored: unknown[];
  errors: string[];
  dataDir: string;
  close(): Promise<void>;
}

let browser: Browser;
let provider: Server;
let providerUrl: string;

before(async () => {
  assert.ok(process.env.LUMEN_BINARY && existsSync(process.env.LUMEN_BINARY), 'LUMEN_BINARY names a built lumen');
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
  provider = await startProvider();
  const address = provider.address();
  providerUrl = `http://127.0.0.1:${typeof address === 'object' && address ? address.port : 0}`;
});

after(async () => {
  await browser?.close();
  provider?.closeAllConnections();
  await new Promise((done) => provider?.close(done));
});

async function openApp(state?: unknown): Promise<Host> {
  const dataDir = mkdtempSync(join(tmpdir(), 'lumen-webview-'));
  const dropFolder = join(dataDir, 'desktop');
  mkdirSync(dropFolder);
  if (state !== undefined) writeFileSync(join(dataDir, 'state.json'), JSON.stringify(state));
  const backend: ChildProcessWithoutNullStreams = spawn(
    process.env.LUMEN_BINARY!,
    ['--headless', '--data-dir', dataDir, '--keys', 'memory'],
    { stdio: ['pipe', 'pipe', 'pipe'] },
  );
  const lines: string[] = [];
  const sent: string[] = [];
  const hostMessages: Host['hostMessages'] = [];
  const ignored: unknown[] = [];
  const errors: string[] = [];

  const context = await browser.newContext({ viewport: { width: 900, height: 720 } });
  const page = await context.newPage();
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });

  // Host to page, in the order the backend wrote: answers and events as WebView2 delivers JSON messages.
  let delivery = Promise.resolve();
  const deliverLine = (line: string) => {
    delivery = delivery
      .then(() => page.evaluate((json) => (window as any).__lumenFromHost(json), line))
      .catch(() => {});
  };
  // The pieces of the last answered save, and those of saves still waiting for their answer, by call id.
  let kept: { save: number; pieces: string[] } | null = null;
  const reusing = new Map<number, { save: number; pieces: string[] }>();
  const rebuild = (message: string) => {
    const parts = message.slice(1).split(MARK);
    const header = JSON.parse(parts[0]) as { id: number; cmd: string; save: number; base: number; same: number[] };
    const reuses = header.same.some((at) => at >= 0);
    if (reuses && (!kept || header.base < 0 || kept.save !== header.base)) {
      return { id: header.id, refused: 'The pieces of the previous call are not held.' };
    }
    let next = 1;
    const pieces = header.same.map((at) => (at >= 0 ? kept!.pieces[at] : parts[next++]));
    assert.equal(next, parts.length, 'every piece that travelled is used');
    const text = `{"id":${header.id},"cmd":${JSON.stringify(header.cmd)},"args":${pieces.join('')}}`;
    return { id: header.id, cmd: header.cmd, text, kept: { save: header.save, pieces } };
  };
  // Answers the host waits for itself (the history it serves as a response), by call id.
  const waiting = new Map<number, (answer: { ok?: unknown; error?: string }) => void>();
  let hostCall = 1_000_000;
  createInterface({ input: backend.stdout }).on('line', (line) => {
    lines.push(line);
    if (line.startsWith('{"id":')) {
      const answer = JSON.parse(line) as { id: number; ok?: unknown; error?: string };
      const taker = waiting.get(answer.id);
      if (taker) {
        waiting.delete(answer.id);
        taker(answer);
        return;
      }
    }
    if (line.startsWith('{"id":')) {
      const answer = JSON.parse(line) as { id: number; ok?: unknown };
      const pieces = reusing.get(answer.id);
      if (pieces) {
        reusing.delete(answer.id);
        kept = 'ok' in answer ? pieces : null;
      }
    }
    deliverLine(line);
  });

  // Page to host: what the Windows bridge's message handler accepts.
  await page.exposeBinding('__lumenToHost', ({ frame }, message: unknown, files: Host['hostMessages'][0]['files']) => {
    if (!frame.url().startsWith(`${ORIGIN}/`) || typeof message !== 'string') {
      ignored.push(message);
      return;
    }
    if (message === '{"host":"focus"}') {
      hostMessages.push({ message, files });
    } else if (message === '{"host":"drop"}') {
      // The host records the paths of the file objects, then tells the page, which takes them.
      hostMessages.push({ message, files });
      const paths = (files ?? []).map((file) => join(dropFolder, file.name));
      backend.stdin.write(JSON.stringify({ host: 'drop', paths }) + '\n');
      delivery = delivery.then(() => page.evaluate(() => (window as any).__lumenFromHost('{"drag":"drop"}')));
    } else if (message === '{"host":"saved"}') {
      hostMessages.push({ message, files });
    } else if (message.startsWith('{"id":')) {
      sent.push(String(JSON.parse(message).cmd));
      backend.stdin.write(message + '\n');
    } else if (message.startsWith(MARK)) {
      // A save that reuses pieces of the last answered one, rebuilt as the host does.
      const rebuilt = rebuild(message);
      if ('refused' in rebuilt) {
        deliverLine(`{"id":${rebuilt.id},"error":${JSON.stringify(rebuilt.refused)}}`);
      } else {
        sent.push(rebuilt.cmd);
        reusing.set(rebuilt.id, rebuilt.kept);
        backend.stdin.write(rebuilt.text + '\n');
      }
    } else {
      ignored.push(message);
    }
  });

  const dist = resolve(distDir());
  const policy = windowsPolicy();
  await context.route(`${ORIGIN}/**`, async (route) => {
    const path = decodeURIComponent(new URL(route.request().url()).pathname);
    if (path === '/__lumen/history') {
      // The host answers the history's address with load_state's answer as the body; one line is the whole
      // document (the backend's own tests cover the head and rest it cuts a long one into).
      const id = hostCall++;
      const answer = new Promise<{ ok?: unknown; error?: string }>((done) => waiting.set(id, done));
      sent.push('load_state');
      backend.stdin.write(JSON.stringify({ id, cmd: 'load_state', args: {} }) + '\n');
      const { ok, error } = await answer;
      await route.fulfill(
        error === undefined
          ? { status: 200, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(ok ?? null) }
          : { status: 400, headers: { 'Content-Type': 'text/plain; charset=utf-8' }, body: error },
      );
      return;
    }
    const file = normalize(join(dist, path === '/' ? 'lumen.html' : path));
    if (!file.startsWith(dist + sep) || !existsSync(file)) {
      await route.fulfill({ status: 404, body: 'Not found' });
      return;
    }
    await route.fulfill({
      status: 200,
      headers: {
        'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream',
        'Content-Security-Policy': policy,
        'Cache-Control': 'no-store',
      },
      body: readFileSync(file),
    });
  });
  await context.route(
    (url) => !url.href.startsWith(`${ORIGIN}/`),
    (route) => route.abort(),
  );
  await page.addInitScript(installWebView);
  await page.addInitScript({ path: windowsBridge() });
  await page.goto(`${ORIGIN}/lumen.html`);
  await page.waitForFunction(() => document.querySelector('#lumen-shell') !== null);

  return {
    page,
    lines,
    sent,
    hostMessages,
    dropFolder,
    ignored,
    errors,
    dataDir,
    async close() {
      if (process.env.LUMEN_DEBUG) {
        console.log(
          'sent',
          sent,
          'lines',
          lines.map((l) => l.slice(0, 300)),
          'errors',
          errors,
        );
        await page.screenshot({ path: join(tmpdir(), `webview-${Date.now()}.png`) });
      }
      await context.close();
      backend.stdin.end();
      await new Promise((done) => backend.once('exit', done));
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

const calls = (host: Host) =>
  host.lines.filter((line) => line.startsWith('{"id":')).map((line) => JSON.parse(line) as Record<string, unknown>);

async function waitFor<T>(what: string, probe: () => T | undefined | false, ms = 20000): Promise<T> {
  const until = Date.now() + ms;
  for (;;) {
    const value = probe();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((done) => setTimeout(done, 25));
  }
}

function stateOnDisk(host: Host): any {
  try {
    return JSON.parse(readFileSync(join(host.dataDir, 'state.json'), 'utf8'));
  } catch {
    return undefined;
  }
}

test('the page boots on the Windows path: the bridge, the policy, the first load and the home view', async () => {
  const host = await openApp();
  try {
    const inApp = await host.page.evaluate(() => typeof (window as any).lumenHost?.invoke === 'function');
    assert.equal(inApp, true);
    await waitFor('load_state answered', () => calls(host).some((line) => 'ok' in line));
    await host.page.waitForSelector('header [data-action="chat"]');
    // Scripts the policy does not allow stay inert: the page's own are the only ones that ran.
    const blocked = await host.page.evaluate(() => {
      const script = document.createElement('script');
      script.textContent = '(window).__inline = true';
      document.head.append(script);
      return (window as any).__inline === true;
    });
    assert.equal(blocked, false);
    assert.deepEqual(host.ignored, []);
    assert.deepEqual(
      host.errors.filter((e) => !/Content Security Policy/.test(e)),
      [],
    );
  } finally {
    await host.close();
  }
});

test('a question streams its reply through the Windows bridge, and the saved history holds it', async () => {
  const host = await openApp();
  try {
    const page = host.page;
    await page.click('header [data-action="chat"]');
    // The local server is connected and its model chosen the way a student does it.
    await page.click('.model-button');
    await page.click('[data-action="select-provider:ollama"]');
    await page.fill('#endpoint-ollama', providerUrl);
    await page.click('[data-action="save-endpoint:ollama"]');
    await page.click('[data-model="llama-mock"]');
    await page.waitForFunction(() => document.querySelector('.model-name')?.textContent === 'llama-mock');
    await page.fill('#draft', 'What is the derivative of x^2?');
    await page.press('#draft', 'Enter');
    await page.waitForFunction(() => document.querySelector('.message.assistant strong')?.textContent === 'derivative');
    await page.waitForFunction(() => document.querySelectorAll('.message.assistant .katex').length >= 2);
    await page.waitForFunction(() => document.querySelector('.message.assistant')?.textContent?.includes('🎉'));
    // Every delta the backend emitted, in the order it emitted them, is what the page shows.
    const deltas = host.lines
      .filter((line) => line.startsWith('{"event":"generation-delta"'))
      .map((line) => JSON.parse(line).payload);
    const text = deltas.map((d: any) => d.delta ?? d.text ?? '').join('');
    assert.equal(text, PIECES.join(''));
    const saved = await waitFor('the reply saved', () => {
      const doc = stateOnDisk(host);
      const messages = doc?.conversations?.flatMap((c: any) => c.messages ?? []) ?? [];
      const reply = messages.find((m: any) => m.role === 'assistant' && m.status === 'complete');
      return reply;
    });
    assert.equal(saved.text, PIECES.join(''));
  } finally {
    await host.close();
  }
});

test('a call of more than 10 MiB crosses both ways intact, emoji included', async () => {
  const host = await openApp();
  try {
    await waitFor('load_state answered', () => calls(host).some((line) => 'ok' in line));
    const result = await host.page.evaluate(async () => {
      const lumen = (window as any).lumenHost;
      // Astral characters (two UTF-16 units each), accents and quotes, repeated past 10 MiB of UTF-8.
      const unit = 'Δx ≈ 😀🧮 “quoted” \\ back\\slash \n';
      const text = unit.repeat(Math.ceil((10.5 * 1024 * 1024) / new TextEncoder().encode(unit).length));
      const state = { version: 1, conversations: [{ id: 'big', title: 'Big', messages: [], draft: text }] };
      await lumen.invoke('save_state', { state });
      const loaded = await lumen.invoke('load_state', {});
      const back = loaded.conversations?.find((c: any) => c.id === 'big')?.draft;
      return { bytes: new TextEncoder().encode(text).length, same: back === text };
    });
    assert.ok(result.bytes > 10 * 1024 * 1024, `sent ${result.bytes} bytes`);
    assert.equal(result.same, true);
    const onDisk = stateOnDisk(host);
    assert.ok(onDisk.conversations.find((c: any) => c.id === 'big').draft.includes('😀🧮'));
  } finally {
    await host.close();
  }
});

test('every event the backend emits reaches the page through the Windows bridge', async () => {
  const host = await openApp();
  try {
    const page = host.page;
    await page.waitForSelector('header [data-action="chat"]');
    // The names the C++ side emits, read from its sources, so a new event cannot be forgotten here.
    const sources = [
      'backend/native/paste_queue.cpp',
      'backend/features/context_shortcut.cpp',
      'backend/features/tray_menu.cpp',
      'backend/providers/generate.cpp',
      'backend/providers/commands.cpp',
    ];
    const emitted = new Set<string>();
    for (const file of sources) {
      assert.ok(existsSync(join(repo, file)), `${file} is where the backend emits events`);
      for (const m of readFileSync(join(repo, file), 'utf8').matchAll(/emit\(\s*"([a-z-]+)"/g)) emitted.add(m[1]);
    }
    assert.deepEqual([...emitted].sort(), [
      'context-request',
      'generation-delta',
      'navigate',
      'queue-error',
      'queue-sent',
    ]);

    const deliver = (event: string, payload: unknown) =>
      page.evaluate((json) => (window as any).__lumenFromHost(json), JSON.stringify({ event, payload }));
    // navigate: the tray's entries open their views.
    await deliver('navigate', 'settings');
    await page.waitForFunction(() => document.getElementById('lumen-shell')?.classList.contains('modal-shell'));
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('lumen-shell')?.classList.contains('modal-shell'));
    // queue-error: the sentence of a paste that failed in the current conversation shows in the status line.
    await page.click('header [data-action="chat"]');
    await page.fill('#draft', 'a draft, so the conversation is saved');
    const doc = await waitFor('the conversation saved', () => stateOnDisk(host)?.current && stateOnDisk(host));
    await deliver('queue-error', { session: doc.current, error: 'The destination changed' });
    await page.waitForFunction(() =>
      document.querySelector('.notice')?.textContent?.includes('The destination changed'),
    );
    // queue-sent for another conversation changes nothing and breaks nothing.
    await deliver('queue-sent', { session: 'elsewhere', itemId: 'none', canRestore: false });
    // context-request: the page asks the host for a capture with context.
    await deliver('context-request', null);
    await waitFor('a capture call', () => host.sent.includes('capture'));
    assert.deepEqual(
      host.errors.filter((e) => !/Content Security Policy/.test(e)),
      [],
    );
  } finally {
    await host.close();
  }
});

test('a file dropped on the page goes to the host with its file objects, and the page attaches it', async () => {
  const host = await openApp();
  try {
    const page = host.page;
    writeFileSync(join(host.dropFolder, 'notes.txt'), '2 + 2 = 4\n');
    await page.click('header [data-action="chat"]');
    await page.evaluate(() => {
      const transfer = new DataTransfer();
      transfer.items.add(new File(['2 + 2 = 4\n'], 'notes.txt', { type: 'text/plain' }));
      for (const type of ['dragenter', 'dragover', 'drop']) {
        document.body.dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
      }
    });
    const drop = await waitFor('the drop message', () =>
      host.hostMessages.find((m) => m.message === '{"host":"drop"}'),
    );
    assert.deepEqual(drop.files, [{ name: 'notes.txt', size: 10 }]);
    await waitFor('take_dropped', () => host.sent.includes('take_dropped'));
    // The backend read the file at its path, and the page shows it as the draft's attachment, whose text is the
    // file's.
    await page.locator('.chip', { hasText: 'notes.txt' }).waitFor();
    await page.click('.chip [data-action^="preview:"]');
    await page.locator('pre', { hasText: '2 + 2 = 4' }).waitFor();
    const saved = await waitFor('the attachment saved', () =>
      stateOnDisk(host)
        ?.conversations?.flatMap((c: any) => c.attachments ?? [])
        .find((a: any) => a.name === 'notes.txt'),
    );
    assert.equal(saved.text, '2 + 2 = 4\n');
  } finally {
    await host.close();
  }
});
