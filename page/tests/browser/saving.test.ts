import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import type { Page } from 'playwright-core';
import {
  calls,
  conversation,
  documentWith,
  emit,
  message,
  openPage,
  savedState,
  startRig,
  type Rig,
} from './harness.ts';
import { b64, fail, finish, idle, MODEL } from './fixtures.ts';

let rig: Rig;
before(async () => (rig = await startRig()));
after(() => rig.close());

/** Types into the draft as a keystroke would, all in one task. */
const typeDraft = (page: Page, text: string) =>
  page.evaluate((value) => {
    const draft = document.getElementById('draft') as HTMLTextAreaElement;
    draft.value = value;
    draft.dispatchEvent(new Event('input', { bubbles: true }));
  }, text);

const saveCount = (page: Page) =>
  page.evaluate(() => (window as any).__host.calls.filter((c: any) => c.name === 'save_state').length);

const waitForSaves = (page: Page, count: number) =>
  page.waitForFunction(
    (n) => (window as any).__host.calls.filter((c: any) => c.name === 'save_state').length >= n,
    count,
  );

const draftOf = (save: { args: any }) =>
  save.args.state.conversations.find((c: any) => c.id === save.args.state.current).draft;

describe('saving', () => {
  it('keeps one save in flight and one waiting, and the waiting one writes the newest document', async () => {
    const { page, context } = await openPage(rig, { host: { hold: ['save_state'] } });
    await typeDraft(page, 'a');
    await waitForSaves(page, 1);
    // Edits each far enough apart for their own timer, all while the first save is still on its way.
    for (const text of ['ab', 'abc', 'abcd']) {
      await typeDraft(page, text);
      await page.waitForTimeout(300);
    }
    assert.equal(await saveCount(page), 1, 'nothing is sent while a save is in flight');
    await page.evaluate(() => (window as any).__host.release('save_state'));
    await waitForSaves(page, 2);
    await page.evaluate(() => (window as any).__host.release('save_state'));
    await page.waitForTimeout(500);
    const saves = await calls(page, 'save_state');
    assert.equal(saves.length, 2, 'the edits made during one save cost one more save, not one each');
    assert.deepEqual(saves.map(draftOf), ['a', 'abcd']);
    await context.close();
  });

  it('lets the waiting save carry an edit whose timer is still pending, without writing it again after', async () => {
    // The page's clock runs only when told to, so each timer fires exactly where the test says.
    const { page, context } = await openPage(rig, {
      host: { hold: ['save_state'] },
      waitForRich: false,
      beforeLoad: (page) => page.clock.install(),
    });
    const settleMicrotasks = () =>
      page.evaluate(async () => {
        for (let i = 0; i < 20; i++) await Promise.resolve();
      });
    await typeDraft(page, 'a');
    await page.clock.runFor(1000);
    await waitForSaves(page, 1);
    await typeDraft(page, 'ab');
    await page.clock.runFor(1000); // its save waits behind the first
    await typeDraft(page, 'abc'); // the last edit: its timer is pending when the first save returns
    await page.evaluate(() => (window as any).__host.release('save_state'));
    await waitForSaves(page, 2);
    await page.clock.runFor(1000);
    await page.evaluate(() => (window as any).__host.release('save_state'));
    await settleMicrotasks();
    await page.clock.runFor(1000);
    await settleMicrotasks();
    assert.deepEqual((await calls(page, 'save_state')).map(draftOf), ['a', 'abc']);
    await context.close();
  });

  it('offers the host the pieces it already holds, and nothing to reuse after a failed save', async () => {
    const long = (n: number) => `Worked answer ${n}: ` + 'the derivative of x squared is 2x. '.repeat(60);
    const doc = documentWith([
      conversation('First', 3, [message('user', long(1))]),
      conversation('Second', 2, [message('user', long(2))]),
      conversation('Third', 1, [message('user', long(3))]),
    ]);
    const { page, context } = await openPage(rig, { host: { replies: { load_state: doc }, hold: ['save_state'] } });
    const edit = async (text: string, count: number) => {
      await typeDraft(page, text);
      await waitForSaves(page, count);
      return (await calls(page, 'save_state'))[count - 1];
    };

    const first = await edit('x', 1);
    assert.equal(first.reuse!.base, -1, 'nothing answered yet');
    assert.ok(first.reuse!.same.every((at) => at === -1));
    await page.evaluate(() => (window as any).__host.release('save_state'));

    // '{"state":', the text before each conversation, the three conversations, the closing texts.
    const second = await edit('xy', 2);
    assert.equal(second.pieces, 9);
    assert.equal(second.reuse!.base, first.reuse!.id);
    assert.deepEqual(second.reuse!.same, [-1, -1, -1, -1, 4, -1, 6, -1, -1], 'only the edited conversation travels');
    assert.equal(draftOf(second), 'xy');
    assert.equal(second.args.state.conversations[2].messages[0].text, long(3));

    // The host refused the save: it may hold nothing of it, so the next save offers nothing to reuse.
    await page.evaluate(() => (window as any).__host.settle('save_state', 0, { error: 'The disk is full.' }));
    await page.getByText('The disk is full.').waitFor();
    const third = await edit('xyz', 3);
    assert.equal(third.reuse!.base, -1);
    assert.ok(third.reuse!.same.every((at) => at === -1));
    assert.equal(draftOf(third), 'xyz');
    await context.close();
  });

  it('writes a change whose timer is still pending at once when the host asks before quitting, and says when it is done', async () => {
    const { page, context } = await openPage(rig, { host: { hold: ['save_state'] } });
    await page.evaluate(() => {
      const draft = document.getElementById('draft') as HTMLTextAreaElement;
      draft.value = 'last words';
      draft.dispatchEvent(new Event('input', { bubbles: true }));
      (window as any).__quitAnswered = null;
      (window as any).__host.quit().then((at: number) => ((window as any).__quitAnswered = at));
    });
    await waitForSaves(page, 1);
    const [save] = await calls(page, 'save_state');
    assert.equal(draftOf(save), 'last words');
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => (window as any).__quitAnswered), null, 'answered before the save did');
    const released = await page.evaluate(() => {
      (window as any).__host.release('save_state');
      return performance.now();
    });
    await page.waitForFunction(() => (window as any).__quitAnswered !== null);
    assert.ok((await page.evaluate(() => (window as any).__quitAnswered)) >= released);
    assert.equal(await saveCount(page), 1, 'the pending timer did not save a second time');
    await context.close();
  });

  it('writes every kind of change to a conversation that was saved before, each in the next save', async () => {
    // A save reuses the text of each conversation it is not told changed: a change made after an earlier save of
    // its conversation and missing from the next one is a change the student loses.
    const other = conversation('Other', 1, [message('user', 'untouched')]);
    const doc = documentWith([conversation('Derivatives', 2, [message('user', 'first question')]), other], MODEL);
    const { page, context } = await openPage(rig, {
      host: {
        replies: {
          load_state: doc,
          choose_files: [{ name: 'notes.txt', mime: 'text/plain', data: b64('dy/dx') }],
          'native_action:dictate': { text: 'slowly' },
        },
      },
      waitForRich: false,
    });
    await page.click('[data-action="chat"]');
    await page.locator('#lumen-shell.chat').waitFor();
    const mine = async () => (await savedState(page)).conversations.find((c: any) => c.id === doc.current);
    const generation = async () => (await calls(page, 'generate')).at(-1)!.args.id as string;
    const steps: [string, () => Promise<unknown>, (c: any) => unknown, unknown][] = [
      ['typing', () => page.fill('#draft', 'Explain it'), (c) => c.draft, 'Explain it'],
      [
        'dictation',
        () => page.click('[data-action="dictate"]').then(() => idle(page)),
        (c) => c.draft,
        'Explain it slowly',
      ],
      [
        'attaching',
        () => page.keyboard.press('Control+o').then(() => page.locator('.chip').waitFor()),
        (c) => c.attachments.map((a: any) => a.name),
        ['notes.txt'],
      ],
      ['removing an attachment', () => page.click('.chip [aria-label="Remove attachment"]'), (c) => c.attachments, []],
      [
        'sending',
        async () => {
          await page.focus('#draft');
          await page.keyboard.press('Enter');
          await page.waitForFunction(() => (window as any).__host.generating().length > 0);
        },
        (c) => c.messages.map((m: any) => `${m.role}:${m.text}:${m.status}`),
        ['user:first question:complete', 'user:Explain it slowly:complete', 'assistant::streaming'],
      ],
      [
        'a streamed delta',
        async () => emit(page, 'generation-delta', { id: await generation(), text: 'The slope ' }),
        (c) => c.messages.at(-1).text,
        'The slope ',
      ],
      [
        'stopping the reply',
        () => page.click('button.send').then(() => idle(page)),
        (c) => [c.messages.at(-1).text, c.messages.at(-1).status],
        ['The slope ', 'stopped'],
      ],
      [
        'a retry',
        async () => {
          await page.click('[data-action^="retry:"]');
          const id = await generation();
          await emit(page, 'generation-delta', { id, text: 'Rise over run.' });
          await finish(page, id);
          await idle(page);
        },
        (c) => c.messages.slice(2).map((m: any) => `${m.text}:${m.status}`),
        ['The slope :stopped', 'Rise over run.:complete'],
      ],
      [
        'a reply failing',
        async () => {
          await page.fill('#draft', 'Again');
          await page.keyboard.press('Enter');
          await page.waitForFunction(() => (window as any).__host.generating().length > 0);
          await fail(page, await generation(), 'The provider is down.');
          await idle(page);
        },
        (c) => c.messages.slice(4).map((m: any) => `${m.role}:${m.text}:${m.status}`),
        ['user:Again:complete', 'assistant::failed'],
      ],
      [
        'renaming',
        async () => {
          await page.click('header [data-action="home"]');
          await page.click('.actions [data-action="history"]');
          await page.click(`[data-action="rename:${doc.current}"]`);
          await page.fill('#rename-title', 'Slopes');
          await page.click('[data-action="save-rename"]');
        },
        (c) => [c.title, c.renamed],
        ['Slopes', true],
      ],
    ];
    // Saved once before the first step, so every step changes a conversation whose text the last save holds.
    await page.fill('#draft', 'E');
    assert.equal((await mine()).draft, 'E');
    for (const [name, step, seen, expected] of steps) {
      await step();
      assert.deepEqual(seen(await mine()), expected, `${name} reaches the next save`);
    }
    const saved = await savedState(page);
    assert.deepEqual(saved.conversations.find((c: any) => c.id === other.id).messages, other.messages);
    await context.close();
  });

  describe('while a reply streams', () => {
    /** A chat on the page's own clock, its question sent: answers the generation's id and the saves so far. */
    async function streaming() {
      const opened = await openPage(rig, {
        host: { replies: { load_state: documentWith([conversation('Derivatives', 1)], MODEL) } },
        waitForRich: false,
        beforeLoad: (page) => page.clock.install(),
      });
      const { page } = opened;
      await page.click('[data-action="chat"]');
      await page.locator('#lumen-shell.chat').waitFor();
      await page.fill('#draft', 'Explain derivatives slowly');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => (window as any).__host.calls.some((c: any) => c.name === 'generate'));
      const id: string = (await calls(page, 'generate'))[0].args.id;
      // An installed clock still follows the real one until it is paused: on a loaded machine the test's own
      // steps would add seconds of the page's time to the reply's ten. It pauses a second ahead of the page's
      // time, which has moved on by the time the pause arrives; the question's save is all that second holds.
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
      return { ...opened, id };
    }
    const replyOf = (save: { args: any }) => save.args.state.conversations[0].messages[1];
    const deltasIn = (text: string) => text.split('. ').length - 1;

    it('saves the reply every few seconds and when it ends, never more than five times in ten seconds', async () => {
      const { page, context, id } = await streaming();
      // Ten seconds of reply, a delta every 150 ms of the page's clock.
      for (let i = 0; i < 66; i++) {
        await emit(page, 'generation-delta', { id, text: `step ${i}. ` });
        await page.clock.runFor(150);
      }
      await finish(page, id);
      await page.clock.runFor(1000);
      await page.waitForFunction(() => {
        const saves = (window as any).__host.calls.filter((c: any) => c.name === 'save_state');
        return saves.at(-1)?.args.state.conversations[0].messages[1]?.status === 'complete';
      });
      const saves = await calls(page, 'save_state');
      assert.ok(saves.length <= 5, `${saves.length} saves`);
      const during = saves.filter((save) => replyOf(save)?.status === 'streaming' && replyOf(save).text !== '');
      assert.ok(during.length >= 2, 'the reply is saved while it streams, not only at its end');
      // What a kill would lose: at most the deltas since the last save, a few seconds' worth.
      const counts = [0, ...during.map((save) => deltasIn(replyOf(save).text)), 66];
      for (let i = 1; i < counts.length; i++) assert.ok(counts[i] - counts[i - 1] <= 21, `${counts}`);
      assert.equal(deltasIn(replyOf(saves.at(-1)!).text), 66);
      await context.close();
    });

    it('saves what the student types within one save delay, without waiting for the reply', async () => {
      const { page, context, id } = await streaming();
      for (let i = 0; i < 10; i++) {
        await emit(page, 'generation-delta', { id, text: `step ${i}. ` });
        await page.clock.runFor(150);
      }
      const before = await saveCount(page);
      await typeDraft(page, 'my own notes');
      await emit(page, 'generation-delta', { id, text: 'step 10. ' });
      await page.clock.runFor(200);
      await waitForSaves(page, before + 1);
      const saved = (await calls(page, 'save_state')).at(-1)!;
      assert.equal(draftOf(saved), 'my own notes');
      assert.equal(replyOf(saved).text.endsWith('step 10. '), true, 'the save takes the reply so far with it');
      await finish(page, id);
      await context.close();
    });
  });
});
