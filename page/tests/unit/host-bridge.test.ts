import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { createHost, MARK, REUSE_REFUSED, type Inbound } from '../../src/host-bridge/shared.ts';

/** A host over a transport that records what goes out and lets the test answer. */
function rig(reply?: (id: number, text: string, inbound: Inbound) => void) {
  const sent: { id: number; texts: readonly string[]; large: boolean }[] = [];
  const { host, inbound } = createHost({
    platform: 'linux',
    send(id, texts, large) {
      sent.push({ id, texts, large });
      reply?.(id, texts.join(''), inbound);
    },
    focusWindow: () => Promise.resolve(null),
  });
  return { host, inbound, sent };
}

describe('host bridge calls', () => {
  it('frames calls with their ids, small ones as one text and large ones as the pieces they came in', async () => {
    const { host, inbound, sent } = rig();
    const small = host.invoke('key_status', { provider: 'openai' });
    const large = host.invokeRaw!('save_state', ['{"state":', '{"a":"é😀"}', '}']);
    assert.deepEqual(sent, [
      { id: 1, texts: ['{"id":1,"cmd":"key_status","args":{"provider":"openai"}}'], large: false },
      { id: 2, texts: ['{"id":2,"cmd":"save_state","args":', '{"state":', '{"a":"é😀"}', '}', '}'], large: true },
    ]);
    // Answers settle their own call whatever the order; one for a call nobody waits for is ignored.
    inbound.answer(99, 'stray');
    inbound.fail(2, 'The disk is full.');
    inbound.answer(1, { openai: true });
    assert.deepEqual(await small, { openai: true });
    await assert.rejects(large, { message: 'The disk is full.' });
  });

  it('sends only the changed pieces of a save, and all of them once the host no longer holds the earlier ones', async () => {
    const { host, sent } = rig((id, text, inbound) => {
      if (text.startsWith(MARK) && JSON.parse(text.slice(1).split(MARK)[0]).base >= 0) inbound.fail(id, REUSE_REFUSED);
      else inbound.answer(id, null);
    });
    const reuse = { id: 7, base: 6, same: [0, -1, 2] };
    assert.equal(await host.invokeRaw!('save_state', ['{"state":[', '"new"', ']}'], reuse), null);
    assert.deepEqual(
      sent.map((s) => s.texts),
      [
        [MARK, '{"id":1,"cmd":"save_state","save":7,"base":6,"same":[0,-1,2]}', MARK, '"new"'],
        [
          MARK,
          '{"id":2,"cmd":"save_state","save":7,"base":-1,"same":[-1,-1,-1]}',
          MARK,
          '{"state":[',
          MARK,
          '"new"',
          MARK,
          ']}',
        ],
      ],
    );

    // Any other failure is the save's own, and nothing is sent again.
    const failing = rig((id, _text, inbound) => inbound.fail(id, 'The disk is full.'));
    await assert.rejects(failing.host.invokeRaw!('save_state', ['{}'], { id: 8, base: 7, same: [0] }), {
      message: 'The disk is full.',
    });
    assert.equal(failing.sent.length, 1);
  });

  it('puts a large answer together from its parts once the reply says they are all here', async () => {
    const { host, inbound } = rig();
    const framed = host.invoke('load_state', {});
    const pieced = host.invoke('load_state', {});
    inbound.frame(1, { version: 1, conversations: [] }, 'conversations');
    inbound.elements(1, [{ id: 'a' }]);
    inbound.piece(2, '{"version":1,');
    inbound.elements(1, [{ id: 'b' }, { id: 'c' }]);
    inbound.piece(2, '"conversations":[]}');
    inbound.answer(2, { lumenPieces: 2 });
    inbound.answer(1, { lumenPieces: 1 });
    assert.deepEqual(await framed, { version: 1, conversations: [{ id: 'a' }, { id: 'b' }, { id: 'c' }] });
    assert.deepEqual(await pieced, { version: 1, conversations: [] });
  });
});

describe('host bridge notifications', () => {
  it('hands events and drags to the handlers still listening, and waits for every quit handler', async () => {
    const { host, inbound } = rig();
    const heard: unknown[] = [];
    const stop = host.listen('navigate', (payload) => heard.push(payload)) as () => void;
    host.onDragDrop(({ type }) => heard.push(type));
    let reads = 0;
    inbound.event('navigate', () => (reads++, 'settings'));
    inbound.event('queue-sent', () => (reads++, 'nobody listens'));
    inbound.drag('over');
    stop();
    inbound.event('navigate', () => (reads++, 'history'));
    assert.deepEqual(heard, ['settings', 'over']);
    assert.equal(reads, 1, 'a payload is read only for a listener');

    const done: string[] = [];
    host.beforeQuit!(async () => {
      await new Promise((resolve) => setTimeout(resolve, 5));
      done.push('slow save');
    });
    host.beforeQuit!(() => Promise.reject(new Error('failed save')));
    assert.equal(await inbound.quit(), null);
    assert.deepEqual(done, ['slow save']);
  });
});
