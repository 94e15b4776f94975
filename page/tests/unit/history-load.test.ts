import assert from 'node:assert/strict';
import { afterEach, describe, it } from 'node:test';
import { newConversation, normaliseLoaded, type Conversation } from '../../src/base/document.ts';
import { completeDocument } from '../../src/base/history-load.ts';
import { createHost, HISTORY_INCOMPLETE, readHistory } from '../../src/host-bridge/shared.ts';

const realFetch = globalThis.fetch;
afterEach(() => {
  globalThis.fetch = realFetch;
});

/** Serves each address from its body, cut into chunks at the given byte offsets (cuts that fall inside a character
 * included), or fails it with a status and a sentence. */
function serve(bodies: Record<string, { text: string; cuts?: number[] } | { status: number; text: string }>) {
  const asked: string[] = [];
  globalThis.fetch = (async (address: string) => {
    asked.push(address);
    const body = bodies[address];
    if (!body) return new Response('Not found', { status: 404 });
    if ('status' in body) return new Response(body.text, { status: body.status });
    const bytes = new TextEncoder().encode(body.text);
    const cuts = [0, ...(body.cuts ?? []).sort((a, b) => a - b), bytes.length];
    const stream = new ReadableStream<Uint8Array>({
      start(controller) {
        for (let i = 1; i < cuts.length; i++) controller.enqueue(bytes.slice(cuts[i - 1], cuts[i]));
        controller.close();
      },
    });
    return new Response(stream);
  }) as typeof fetch;
  return asked;
}

/** The byte offset of the character at `index`, plus `into` bytes (inside it, for one of several bytes). */
const byteAt = (text: string, index: number, into = 0) => new TextEncoder().encode(text.slice(0, index)).length + into;
const conv = (id: string, extra: Record<string, unknown> = {}) => ({ ...newConversation(1), id, ...extra });
const lines = (...values: unknown[]) => values.map((value) => JSON.stringify(value)).join('\n');

describe('reading the saved history as it arrives', () => {
  it("gives Home's conversations in the array's order, then the rest when asked, whatever the chunks", async () => {
    const frame = { version: 1, current: 'c2', conversations: [], settings: { language: 'de' } };
    const head = lines(frame, { count: 5, first: [2, 4, 0] }, conv('c2', { title: 'Maße 😀' }), conv('c4'), conv('c0'));
    const rest = lines(conv('c1', { draft: 'ünï' }), conv('c3'));
    // Cuts inside the emoji, inside a line and right at a line break.
    const asked = serve({
      '/h': { text: head, cuts: [3, byteAt(head, head.indexOf('😀'), 2), byteAt(head, head.indexOf('\n'), 1)] },
      '/h/rest': { text: rest, cuts: [byteAt(rest, rest.indexOf('ü'), 1), byteAt(rest, rest.indexOf('\n'))] },
    });
    const load = await readHistory('/h');
    assert.deepEqual(asked, ['/h'], 'the rest waits until the page asks for it');
    const first = load.first as { conversations: { id: string; title: string }[]; settings: unknown };
    assert.deepEqual(
      first.conversations.map((c) => c.id),
      ['c0', 'c2', 'c4'],
    );
    assert.equal(first.conversations[1].title, 'Maße 😀');
    assert.deepEqual(first.settings, { language: 'de' });
    const others = await load.rest!();
    assert.deepEqual(others.count, 5);
    assert.deepEqual(others.firstAt, [2, 4, 0]);
    assert.deepEqual(
      others.others.map((c) => (c as Conversation).draft),
      ['ünï', ''],
    );
  });

  it('takes a history that came whole as the document, and reports what did not arrive', async () => {
    serve({ '/whole': { text: 'null' }, '/one': { text: lines({ version: 1, conversations: [conv('a')] }) } });
    assert.deepEqual(await readHistory('/whole'), { first: null, rest: null });
    assert.equal((await readHistory('/one')).rest, null);

    serve({
      '/failed': { status: 400, text: 'Saved history could not be read. It has been preserved.' },
      '/short': { text: lines({ version: 1, conversations: [] }, { count: 3, first: [0, 1] }, conv('a')) },
      '/cut': { text: lines({ version: 1, conversations: [] }, { count: 3, first: [0] }, conv('a')) },
      '/cut/rest': { text: lines(conv('b')) },
      '/bad': { text: `${lines({ version: 1, conversations: [] }, { count: 2, first: [0] })}\n{"id":` },
    });
    await assert.rejects(readHistory('/failed'), {
      message: 'Saved history could not be read. It has been preserved.',
    });
    await assert.rejects(readHistory('/short'), { message: HISTORY_INCOMPLETE });
    await assert.rejects((await readHistory('/cut')).rest!(), { message: HISTORY_INCOMPLETE });
    await assert.rejects(readHistory('/bad'), SyntaxError);
  });
});

describe('a host that serves the history', () => {
  it('asks for it at once, and keeps what the backend said meanwhile for its first listener', async () => {
    const asked = serve({ '/__lumen/history': { text: 'null' } });
    const { host, inbound } = createHost({
      platform: 'linux',
      historyAddress: '/__lumen/history',
      send() {},
      focusWindow: () => Promise.resolve(null),
    });
    assert.deepEqual(asked, ['/__lumen/history'], 'asked for before the page asks');
    inbound.event('notice', () => 'An old key was moved to the keyring.');
    const heard: unknown[] = [];
    host.listen('notice', (payload) => heard.push(payload));
    assert.deepEqual(heard, ['An old key was moved to the keyring.']);
    assert.deepEqual(await host.loadState!(), { first: null, rest: null });
    assert.deepEqual(asked, ['/__lumen/history'], 'the page takes the answer already asked for');
    // Once the page has the history, an event nobody listens to is not kept.
    inbound.event('navigate', () => 'home');
    const later: unknown[] = [];
    host.listen('navigate', (payload) => later.push(payload));
    assert.deepEqual(later, []);
  });
});

describe('the whole document from the first conversations and the rest', () => {
  it("keeps the changes made to Home's conversations meanwhile, in the saved array's order", () => {
    const live = normaliseLoaded({
      version: 1,
      current: 'c3',
      settings: { language: 'fr' },
      conversations: [conv('c1'), conv('c3'), conv('c4')],
    });
    const first = [...live.conversations];
    // Meanwhile: a draft typed into c3, c4 deleted, a new conversation started, a setting changed.
    first[1].draft = 'typed while loading';
    live.conversations.splice(2, 1);
    const fresh = conv('new');
    live.conversations.push(fresh);
    live.settings.language = 'it';
    const whole = completeDocument(live, first, {
      count: 5,
      firstAt: [3, 1, 4],
      others: [conv('c0'), { ...conv('c2'), messages: [{ id: 'm', role: 'user', text: 'hi', status: 'streaming' }] }],
    });
    assert.deepEqual(
      whole.conversations.map((c) => c.id),
      ['c0', 'c1', 'c2', 'c3', 'new'],
    );
    assert.equal(whole.conversations[3], first[1], 'the same object the page holds');
    assert.equal(whole.conversations[3].draft, 'typed while loading');
    assert.equal(whole.conversations[4], fresh);
    assert.equal(whole.current, 'c3');
    assert.equal(whole.settings.language, 'it');
    // The rest is checked and repaired as a loaded history is.
    assert.equal(whole.conversations[2].messages[0].status, 'stopped');
    assert.throws(() => completeDocument(live, first, { count: 4, firstAt: [3, 1, 4], others: [{ id: 7 }] }));
  });
});
