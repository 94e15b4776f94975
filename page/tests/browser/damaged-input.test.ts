// Damaged or outsized input from the backend: a history with entries of the wrong type, an old key the backend had
// to drop while loading, and a model list far longer than any picker can draw.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { calls, conversation, documentWith, message, openPage, startRig, type Rig } from './harness.ts';

let rig: Rig;
before(async () => {
  rig = await startRig();
});
after(async () => {
  await rig.close();
});

describe('a damaged history', () => {
  it('lists every conversation and opens the damaged one, keeping its good messages', async () => {
    const damaged = conversation('Damaged', 10, [
      null,
      message('user', 'What is osmosis?'),
      'not a message',
      { id: 7, role: 'robot', text: 42, attachments: 'x', status: {} },
      { ...message('assistant', 'Water moves across a membrane.'), attachments: [null, { name: {}, mime: 3 }] },
    ]);
    const others = Array.from({ length: 6 }, (_, i) => conversation(`Topic ${i}`, 20 + i, [message('user', `q${i}`)]));
    const stored = documentWith([damaged, ...others]);
    const { page, context } = await openPage(rig, { host: { replies: { load_state: stored } } });
    await page.click('.action[data-action="history"]');
    await page.locator('.history-row').nth(6).waitFor();
    assert.equal(await page.locator('.history-row').count(), 7);

    await page.fill('#history-search', 'osmosis');
    await page.locator('.history-row').first().waitFor();
    assert.equal(await page.locator('.history-row').count(), 1);
    await page.click('.history-open');
    await page.locator('.message.assistant .bubble', { hasText: 'Water moves across a membrane.' }).waitFor();
    assert.deepEqual(
      await page.locator('.message .bubble').evaluateAll((bubbles) => bubbles.map((b) => b.textContent?.trim())),
      ['What is osmosis?', '42', 'Water moves across a membrane.'],
    );
    assert.deepEqual((page as any).pageErrors, []);
    await context.close();
  });
});

describe('what the backend says while loading', () => {
  it('shows the sentence it sends before the history arrives', async () => {
    const sentence = 'The Google API key kept in your history could not be moved to the system’s store.';
    const { page, context } = await openPage(rig, {
      host: { replies: { load_state: documentWith([conversation('Kept', 1, [message('user', 'hi')])]) } },
      // The real backend sends the sentence while it answers the load, so the fake host does it at that moment.
      beforeLoad: async (p) => {
        await p.addInitScript((text: string) => {
          let wrapped: any;
          Object.defineProperty(window, 'lumenHost', {
            configurable: true,
            get: () => wrapped,
            set: (host: any) => {
              const invoke = host.invoke.bind(host);
              host.invoke = (name: string, args: unknown) => {
                if (name === 'load_state') (window as any).__host.emit('notice', text);
                return invoke(name, args);
              };
              wrapped = host;
            },
          });
        }, sentence);
      },
    });
    await page.locator('.notice span', { hasText: sentence }).waitFor();
    assert.ok((await page.locator('[data-action^="conversation:"]').count()) > 0, 'the history loaded too');
    await context.close();
  });
});

describe('a model list of 200,000 models', () => {
  it('draws a few hundred matches, says how many more there are, and keeps the chosen one', async () => {
    const ids = Array.from({ length: 200_000 }, (_, i) => `model-${String(i).padStart(6, '0')}`);
    const stored = documentWith([conversation('New conversation', 1)], {
      provider: 'ollama',
      models: { ollama: 'model-199999' },
    });
    const { page, context } = await openPage(rig, { host: { replies: { load_state: stored, models: ids } } });
    await page.click('[data-action="chat"]');
    await page.click('[data-action="models"]');
    await page.locator('.model-more').waitFor();
    assert.equal(await page.locator('[data-model]').count(), 300);
    assert.equal(await page.getAttribute('[data-model="model-199999"]', 'aria-pressed'), 'true');
    assert.equal(
      await page.locator('.model-more').textContent(),
      '199,700 more models match. Type in the search to narrow the list.',
    );
    await page.fill('#model-filter', 'model-1234');
    await page.locator('[data-model="model-123400"]').waitFor();
    assert.equal(await page.locator('[data-model]').count(), 100);
    assert.equal(await page.locator('.model-more').count(), 0);
    assert.equal((await calls(page, 'models')).length, 1);
    await context.close();
  });
});
