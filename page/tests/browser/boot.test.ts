import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import {
  calls,
  conversation,
  documentWith,
  message,
  openPage,
  type Rig,
  savedState,
  settled,
  startRig,
} from './harness.ts';

let rig: Rig;
before(async () => (rig = await startRig()));
after(() => rig.close());

const stored = () =>
  documentWith([
    conversation('Photosynthesis', 1000, [message('user', 'What is ATP?'), message('assistant', 'Energy.')]),
  ]);

describe('boot', () => {
  it('loads, asks for key status, subscribes in order, registers the shortcut, then sizes the island', async () => {
    const { page, context } = await openPage(rig, {
      host: { replies: { load_state: stored(), key_status: { openai: true } } },
    });
    await settled(page);
    const names = (await calls(page)).map((c) => c.name);
    assert.deepEqual(names.slice(0, 11), [
      // What the backend has to say about the history arrives while it answers the load.
      'listen:notice',
      'load_state',
      'key_status',
      'listen:generation-delta',
      'listen:context-request',
      'listen:navigate',
      'listen:queue-sent',
      'listen:queue-error',
      'onDragDrop',
      'set_context_shortcut',
      'resize',
    ]);
    const [shortcut] = await calls(page, 'set_context_shortcut');
    assert.deepEqual(shortcut.args, { enabled: true });
    const resizes = await calls(page, 'resize');
    assert.deepEqual(
      resizes.map((c) => c.args),
      [
        { width: 600, height: 320, display: null },
        { width: 600, height: 320, display: null },
      ],
      'the first sizing jumps straight to the home size',
    );
    assert.equal(await page.locator('#lumen-shell').getAttribute('class'), 'shell home');
    assert.equal(await page.locator('.recent-grid .recent:not([disabled])').count(), 1);
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('preview')), false);
    await context.close();
  });

  it('draws Home from the first conversations and saves an edit made before the rest arrived, with all of it', async () => {
    const recent = conversation('Derivatives', 5000, [message('user', 'What is a slope?')]);
    const older = [1, 2, 3, 4, 5].map((n) => conversation(`Older ${n}`, n, [message('user', `q${n}`)]));
    const { page } = await openPage(rig, {
      host: {
        history: {
          first: documentWith([recent], { language: 'de' }),
          rest: { count: 6, firstAt: [3], others: older },
        },
      },
    });
    await page.waitForFunction(() => performance.getEntriesByName('lumen-home-drawn').length > 0);
    assert.deepEqual(await page.$$eval('.recent-grid .recent span', (spans) => spans.map((span) => span.textContent)), [
      'Derivatives',
      'No conversation yet',
      'No conversation yet',
      'No conversation yet',
    ]);
    await page.waitForFunction(() => (window as any).__host.calls.some((c: any) => c.name === 'loadState:rest'));
    await page.fill('#draft', 'typed while the rest loads');
    // Nothing is written over the history while only part of it is in memory, not even when the program is about
    // to end: that save waits for the rest, then writes the edit with all of it.
    await page.evaluate(() => {
      (window as any).__quitting = (window as any).__host.quit();
    });
    assert.equal((await calls(page, 'save_state')).length, 0);

    await page.evaluate(() => (window as any).__host.releaseHistory());
    await page.evaluate(() => (window as any).__quitting);
    assert.equal((await calls(page, 'save_state')).length, 1);
    const saved = await savedState(page);
    assert.deepEqual(
      saved.conversations.map((c: any) => c.title),
      ['Older 1', 'Older 2', 'Older 3', 'Derivatives', 'Older 4', 'Older 5'],
    );
    assert.equal(saved.conversations[3].draft, 'typed while the rest loads');
    assert.equal(saved.settings.language, 'de');
    assert.deepEqual(await page.$$eval('.recent-grid .recent span', (spans) => spans.map((span) => span.textContent)), [
      'Derivatives',
      'Older 5',
      'Older 4',
      'Older 3',
    ]);
  });

  it('a load failure shows its message, keeps the page working on a fresh conversation and never saves', async () => {
    const failure = 'Saved history could not be read. It has been preserved.';
    const { page, context } = await openPage(rig, { host: { failures: { load_state: failure } } });
    await page.getByText(failure).waitFor();
    await page.click('[aria-label="Dismiss message"]');
    await page.click('[data-action="new"]');
    await page.fill('#draft', 'still usable');
    await page.click('[data-action="home"].icon');
    await page.click('[data-action="history"]');
    await page.waitForTimeout(400);
    assert.equal((await calls(page, 'save_state')).length, 0);
    assert.equal(await page.locator('.history-row').count(), 1, 'the fresh conversation with a draft is listed');
    await context.close();
  });

  it('a stored document that fails the page check shows the sentence and never saves', async () => {
    const { page, context } = await openPage(rig, {
      host: { replies: { load_state: { version: 2, conversations: [], settings: {} } } },
    });
    await page.getByText('Saved history is unreadable. Your original archive has been preserved.').waitFor();
    await page.fill('#draft', 'typing');
    await page.waitForTimeout(400);
    assert.equal((await calls(page, 'save_state')).length, 0);
    await context.close();
  });

  it('an unavailable context shortcut turns the setting off and shows the backend sentence', async () => {
    const failure = 'Context shortcut is unavailable: another program holds it';
    const { page, context } = await openPage(rig, {
      host: { failures: { set_context_shortcut: failure }, replies: { load_state: stored() } },
    });
    await page.getByText(failure).waitFor();
    await page.fill('#draft', 'x');
    assert.equal((await savedState(page)).settings.contextShortcut, false);
    await context.close();
  });
});
