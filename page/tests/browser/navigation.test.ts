import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import {
  calls,
  conversation,
  documentWith,
  emit,
  message,
  openPage,
  type Rig,
  savedState,
  settled,
  startRig,
} from './harness.ts';
import { idle, MODEL } from './fixtures.ts';

let rig: Rig;
before(async () => (rig = await startRig()));
after(() => rig.close());

describe('home and recent conversations', () => {
  it('always shows four slots, newest first, with empty ones disabled; a slot opens its conversation', async () => {
    const a = conversation('Older', 100, [message('user', 'a')]);
    const b = conversation('Newest', 300, [], { draft: 'b' });
    const empty = conversation('New conversation', 900);
    const { page, context } = await openPage(rig, { host: { replies: { load_state: documentWith([a, empty, b]) } } });
    const slots = page.locator('.recent-grid .recent');
    assert.equal(await slots.count(), 4);
    assert.deepEqual(
      await slots.evaluateAll((els) => els.map((e) => [e.getAttribute('aria-label'), e.hasAttribute('disabled')])),
      [
        ['Open conversation: Newest', false],
        ['Open conversation: Older', false],
        ['No conversation yet', true],
        ['No conversation yet', true],
      ],
    );
    await slots.nth(1).click();
    await page.locator('#lumen-shell.chat').waitFor();
    assert.equal(await page.locator('.message.user .bubble').textContent(), 'a');
    const state = await savedState(page);
    assert.equal(state.current, a.id);
    assert.ok(state.conversations.find((c: any) => c.id === a.id).updated > 300, 'opening moves it to the front');
    await context.close();
  });

  it('Ctrl+N and New chat reuse the first empty conversation instead of adding another', async () => {
    const a = conversation('Kept', 100, [message('user', 'a')]);
    const empty = conversation('New conversation', 50);
    const { page, context } = await openPage(rig, { host: { replies: { load_state: documentWith([a, empty]) } } });
    await page.keyboard.press('Control+n');
    await page.locator('#lumen-shell.chat').waitFor();
    assert.equal(await page.locator('.empty-chat').count(), 1);
    await page.click('[data-action="home"].icon');
    await page.click('.action[data-action="new"]');
    await page.locator('#lumen-shell.chat').waitFor();
    const state = await savedState(page);
    assert.equal(state.conversations.length, 2);
    assert.equal(state.current, empty.id);
    await context.close();
  });
});

describe('history', () => {
  const doc = () =>
    documentWith([
      conversation('Biology', 100, [message('user', 'What is MITOCHONDRIA for?'), message('assistant', 'Energy.')]),
      conversation('History essay', 200, [message('user', 'The French revolution')], { draft: 'notes' }),
      conversation('New conversation', 300),
    ]);

  it('lists non-empty conversations newest first and finds one by a word inside a message, in any case', async () => {
    const { page, context } = await openPage(rig, { host: { replies: { load_state: doc() } } });
    await page.click('.action[data-action="history"]');
    const titles = () => page.locator('.history-title').allTextContents();
    assert.deepEqual(await titles(), ['History essay', 'Biology']);
    assert.match((await page.locator('.history-row small').first().textContent())!, / · 1 messages · Draft$/);
    // The date in the engine's default locale and date form.
    assert.equal(
      (await page.locator('.history-row small').first().textContent())!.split(' · ')[0],
      await page.evaluate(() => new Date(200).toLocaleDateString()),
    );
    await page.fill('#history-search', 'mitoChondria');
    await page.waitForFunction(() => document.querySelectorAll('.history-row').length === 1);
    assert.deepEqual(await titles(), ['Biology']);
    assert.equal(await page.locator('#history-search').evaluate((e) => e === document.activeElement), true);
    await page.fill('#history-search', 'nothing like this');
    await page.getByText('No conversation matches your search.').waitFor();
    await context.close();
  });

  it('shows a long history a page at a time, each row placed in the whole list, and searches all of it', async () => {
    const lessons = Array.from({ length: 120 }, (_, i) =>
      conversation(`Lesson ${i}`, 1000 + i, [
        message('user', i === 3 ? 'Osmosis through a membrane' : `Question ${i}`),
      ]),
    );
    const { page, context } = await openPage(rig, { host: { replies: { load_state: documentWith(lessons) } } });
    await page.click('.action[data-action="history"]');
    const rows = page.locator('.history-row');
    const placeOf = (nth: number) =>
      rows
        .nth(nth)
        .evaluate((e) => [e.getAttribute('role'), e.getAttribute('aria-posinset'), e.getAttribute('aria-setsize')]);
    assert.equal(await rows.count(), 50);
    assert.equal(await page.locator('[role="list"] > .history-row').count(), 50);
    assert.deepEqual(await placeOf(49), ['listitem', '50', '120']);
    // From the keyboard: Show more, and the focus goes on to the first row it added.
    await page.locator('[data-action="history-more"]').focus();
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelectorAll('.history-row').length === 100);
    const focusedPlace = () =>
      page.evaluate(() => document.activeElement?.closest('.history-row')?.getAttribute('aria-posinset'));
    assert.equal(await focusedPlace(), '51');
    await page.click('[data-action="history-more"]');
    await page.waitForFunction(() => document.querySelectorAll('.history-row').length === 120);
    assert.equal(await page.locator('[data-action="history-more"]').count(), 0);

    // The oldest lessons were never shown on the first page; the search reads them all.
    await page.fill('#history-search', 'OSMOSIS');
    await page.waitForFunction(() => document.querySelectorAll('.history-row').length === 1);
    assert.deepEqual(await page.locator('.history-title').allTextContents(), ['Lesson 3']);
    assert.deepEqual(await placeOf(0), ['listitem', '1', '1']);
    // A conversation that changes after it was searched is searched as it is now.
    await page.click('.history-row [data-action^="rename:"]');
    await page.fill('#rename-title', 'Plant cells');
    await page.click('[data-action="save-rename"]');
    await page.locator('#lumen-shell.history').waitFor();
    await page.fill('#history-search', 'plant cells');
    await page.waitForFunction(() => document.querySelectorAll('.history-row').length === 1);
    assert.deepEqual(await page.locator('.history-title').allTextContents(), ['Plant cells']);
    await context.close();
  });

  it('rename ignores a title of spaces, then saves a trimmed title and marks it renamed', async () => {
    const { page, context } = await openPage(rig, { host: { replies: { load_state: doc() } } });
    await page.click('.action[data-action="history"]');
    await page.click('.history-row >> nth=1 >> [data-action^="rename:"]');
    assert.equal(await page.inputValue('#rename-title'), 'Biology');
    await page.fill('#rename-title', '    ');
    await page.click('[data-action="save-rename"]');
    assert.equal(await page.locator('.modal-shell h2').textContent(), 'Rename conversation');
    await page.fill('#rename-title', '  Cell biology  ');
    await page.click('[data-action="save-rename"]');
    await page.locator('#lumen-shell.history').waitFor();
    assert.deepEqual(await page.locator('.history-title').allTextContents(), ['Cell biology', 'History essay']);
    const saved = (await savedState(page)).conversations[0];
    assert.deepEqual([saved.title, saved.renamed], ['Cell biology', true]);
    await context.close();
  });

  it('deleting the current conversation makes the first stored one current; deleting the only one leaves a new one', async () => {
    const { page, context } = await openPage(rig, { host: { replies: { load_state: doc() } } });
    await page.click('.action[data-action="history"]');
    // Make "History essay" current, then delete it from the history view.
    await page.click('.history-row >> nth=0 >> .history-open');
    await page.click('[data-action="home"].icon');
    await page.click('.action[data-action="history"]');
    await page.click('.history-row >> nth=0 >> [data-action^="delete:"]');
    await page.getByText('This removes the conversation and its attachments from Lumen.').waitFor();
    await page.click('[data-action="confirm-delete"]');
    await page.locator('#lumen-shell.history').waitFor();
    let state = await savedState(page);
    assert.deepEqual(
      state.conversations.map((c: any) => c.title),
      ['Biology', 'New conversation'],
    );
    assert.equal(state.current, state.conversations[0].id);

    const only = documentWith([conversation('Only', 1, [message('user', 'x')])]);
    const second = await openPage(rig, { host: { replies: { load_state: only } } });
    await second.page.click('.action[data-action="history"]');
    await second.page.click('[data-action^="delete:"]');
    await second.page.click('[data-action="confirm-delete"]');
    await second.page.getByText('Your conversations will appear here.').waitFor();
    state = await savedState(second.page);
    assert.equal(state.conversations.length, 1);
    assert.notEqual(state.conversations[0].id, only.conversations[0].id);
    assert.equal(state.conversations[0].title, 'New conversation');
    assert.equal(state.current, state.conversations[0].id);
    await second.context.close();
    await context.close();
  });
});

describe('keys, menus and events', () => {
  it('Escape closes the modal, then stops the response, then collapses the panel', async () => {
    const doc = documentWith([conversation('c', 1)], MODEL);
    const { page, context } = await openPage(rig, { host: { replies: { load_state: doc } } });
    await page.fill('#draft', 'question');
    await page.keyboard.press('Enter');
    await page.locator('#lumen-shell.busy').waitFor();
    await page.click('.context-actions [data-action="pastes"]', { force: true }).catch(() => {});
    await page.evaluate(() => (window as any).__host.emit('navigate', 'settings'));
    await page.locator('.modal-shell').waitFor();
    await page.keyboard.press('Escape');
    await page.locator('#lumen-shell.chat').waitFor();
    assert.equal((await calls(page, 'stop')).length, 0, 'the first Escape only closes the modal');
    await page.keyboard.press('Escape');
    await idle(page);
    assert.equal((await calls(page, 'stop')).length, 1);
    await page.keyboard.press('Escape');
    await page.locator('#lumen-shell.compact').waitFor();
    await context.close();
  });

  it('right-click opens Settings on the microphone and the menu anywhere else', async () => {
    const { page, context } = await openPage(rig);
    await page.click('[data-action="chat"]');
    await page.click('[data-action="dictate"]', { button: 'right' });
    assert.equal(await page.locator('.modal-shell .header h2').textContent(), 'Settings');
    await page.keyboard.press('Escape');
    await page.click('.messages', { button: 'right' });
    assert.equal(await page.locator('.modal-shell .header h2').textContent(), 'Lumen');
    assert.deepEqual(await page.locator('.menu-list button').allTextContents(), [
      'New chat',
      'Open with page context',
      'Fix grammar',
      'Prepare pastes',
      'History',
      'Settings',
    ]);
    await page.click('.menu-list [data-action="history"]');
    await page.locator('#lumen-shell.history').waitFor();
    await context.close();
  });

  it('a navigate event runs known actions and ignores unknown ones; dragging files outlines the shell', async () => {
    const { page, context } = await openPage(rig);
    const before = await page.locator('#lumen-shell').evaluate((e) => e.outerHTML);
    await emit(page, 'navigate', 'explode:now');
    await page.waitForTimeout(100);
    assert.equal(await page.locator('#lumen-shell').evaluate((e) => e.outerHTML), before);
    await page.evaluate(() => (window as any).__host.drag('over'));
    assert.equal(await page.locator('#lumen-shell.drop-zone').count(), 1);
    await page.evaluate(() => (window as any).__host.drag('leave'));
    assert.equal(await page.locator('#lumen-shell.drop-zone').count(), 0);
    await emit(page, 'navigate', 'new');
    await page.locator('#lumen-shell.chat').waitFor();
    await context.close();
  });
});
