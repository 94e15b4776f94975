import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import type { Page } from 'playwright-core';
import {
  ARTIFACTS,
  axeSource,
  calls,
  conversation,
  documentWith,
  emit,
  openPage,
  settled,
  startRig,
  type HostScript,
  type Rig,
} from './harness.ts';
import { fail, finish, MODEL, PIXEL } from './fixtures.ts';

let rig: Rig;
before(async () => (rig = await startRig()));
after(() => rig.close());

const GRAMMAR_SYSTEM =
  'Correct grammar, spelling, and punctuation in the supplied writing. Preserve the writer’s meaning, voice, and formatting. Return only the corrected writing, without explanation.';
const UNAVAILABLE = 'The original selection is unavailable. Copy the correction instead.';
const ORIGINAL = 'Their going to the libary tomorow.';
const FIELD = { hwnd: 77, pid: 4, runtime: '42.7', selection: ORIGINAL, value: `Note: ${ORIGINAL}`, editable: true };
const WRITER = { ...FIELD, name: 'Writer', blocked: false };

async function open(script: HostScript = {}) {
  const doc = documentWith([conversation('Essay', 1)], MODEL);
  const opened = await openPage(rig, { host: { ...script, replies: { load_state: doc, ...script.replies } } });
  await opened.page.click('[data-action="chat"]');
  await opened.page.locator('#lumen-shell.chat').waitFor();
  return opened;
}

/** A context capture that brings the writer's selection in as selected text and destination. */
async function captureSelection(page: Page) {
  await emit(page, 'context-request', null);
  await page.locator('.selection', { hasText: ORIGINAL }).waitFor();
}

async function nextGenerate(page: Page, before: number) {
  await page.waitForFunction(
    (n) => (window as any).__host.calls.filter((c: any) => c.name === 'generate').length > n,
    before,
  );
  return (await calls(page, 'generate')).at(-1)!;
}

const nativeCalls = async (page: Page, action: string) =>
  (await calls(page, 'native_action')).filter((c) => c.args.action === action).map((c) => c.args);
const checkButton = (page: Page) => page.locator('[data-action="generate-grammar"]');

const captureReply = { name: 'Screenshot.png', mime: 'image/png', data: PIXEL, target: WRITER };

describe('Fix grammar', () => {
  it('after a capture the check starts at once, streams into Corrected, and Replace sends the edited correction', async () => {
    const { page, context } = await open({
      replies: {
        capture: captureReply,
        'native_action:copy': { status: 'Copied' },
        'native_action:replace': { status: 'Paste sent', confirmed: false, canRestore: true },
        'native_action:restore-clipboard': { status: 'Previous clipboard restored' },
      },
    });
    await captureSelection(page);
    await page.click('.context-actions [data-action="grammar"]');
    const check = await nextGenerate(page, 0);
    assert.deepEqual(check.args.messages, [
      { id: check.args.messages[0].id, role: 'user', text: ORIGINAL, attachments: [], status: 'complete' },
    ]);
    assert.equal(check.args.system, GRAMMAR_SYSTEM);
    await page.locator('.review p.muted', { hasText: 'Review the correction for Writer.' }).waitFor();
    assert.equal(await page.inputValue('#grammar-original'), ORIGINAL);
    assert.equal(await checkButton(page).textContent(), 'Checking grammar…');
    assert.equal(await checkButton(page).isDisabled(), true);
    assert.equal(await page.locator('[data-action="replace-grammar"]').isDisabled(), true, 'nothing to replace yet');

    await emit(page, 'generation-delta', { id: check.args.id, text: "They're going" });
    await page.waitForFunction(() => (document.getElementById('grammar-corrected') as any).value === "They're going");
    await emit(page, 'generation-delta', { id: check.args.id, text: ' to the library tomorrow.' });
    await finish(page, check.args.id);
    await page.locator('[data-action="generate-grammar"]:not([disabled])', { hasText: 'Check grammar' }).waitFor();
    assert.equal(await page.inputValue('#grammar-corrected'), "They're going to the library tomorrow.");

    // A correction edited by hand is what Copy and Replace use.
    await page.fill('#grammar-corrected', 'They are going to the library tomorrow.');
    await page.click('[data-action="copy-grammar"]');
    await page.click('[data-action="replace-grammar"]');
    await page.locator('#lumen-shell.chat').waitFor();
    assert.deepEqual(await nativeCalls(page, 'copy'), [
      { action: 'copy', text: 'They are going to the library tomorrow.', target: null },
    ]);
    assert.deepEqual(await nativeCalls(page, 'replace'), [
      { action: 'replace', text: 'They are going to the library tomorrow.', target: WRITER },
    ]);

    await page.click('[data-action="restore-clipboard"]');
    await page.locator('[data-action="restore-clipboard"]').waitFor({ state: 'detached' });
    assert.equal((await nativeCalls(page, 'restore-clipboard')).length, 1);
    assert.deepEqual((page as any).pageErrors, []);
    await context.close();
  });

  it('Replace is refused once Original was edited; a refusal from the backend keeps the view open', async () => {
    const changed = 'The original field or selection changed. Copy the answer instead.';
    const { page, context } = await open({
      replies: { capture: captureReply },
      failures: { 'native_action:replace': changed },
    });
    await captureSelection(page);
    await page.click('.context-actions [data-action="grammar"]');
    const check = await nextGenerate(page, 0);
    await emit(page, 'generation-delta', { id: check.args.id, text: 'They’re going to the library tomorrow.' });
    await finish(page, check.args.id);
    const replace = page.locator('[data-action="replace-grammar"]:not([disabled])');
    await replace.waitFor();

    await replace.click();
    await page.locator('.notice', { hasText: changed }).waitFor();
    assert.equal(await page.locator('.modal-shell h2').textContent(), 'Fix grammar');
    assert.equal((await nativeCalls(page, 'replace')).length, 1);

    // Typing in Original does not re-render, so Replace still looks enabled; it must refuse all the same.
    await page.fill('#grammar-original', `${ORIGINAL} `);
    assert.equal(await replace.count(), 1);
    await replace.click();
    await page.locator('.notice', { hasText: UNAVAILABLE }).waitFor();
    assert.equal((await nativeCalls(page, 'replace')).length, 1, 'nothing was sent');
    assert.equal(await page.locator('.modal-shell h2').textContent(), 'Fix grammar');
    await context.close();
  });

  it('without a selection: the hint, Check once text is typed, a failed check keeps its partial text', async () => {
    const { page, context } = await open();
    await page.click('.context-actions [data-action="grammar"]');
    await page
      .locator('.review p.muted', {
        hasText: 'Select writing in another app, then use Ctrl+Shift+Space. You can also paste text below.',
      })
      .waitFor();
    assert.equal(await page.inputValue('#grammar-original'), '');
    assert.equal(await checkButton(page).isDisabled(), true);
    assert.equal((await calls(page, 'generate')).length, 0, 'nothing to check yet');

    // A text that starts with a line break keeps it through the text area's markup.
    const typed = '\nme and him goes home';
    await page.fill('#grammar-original', typed);
    assert.equal(await checkButton(page).isDisabled(), false);
    await checkButton(page).click();
    const check = await nextGenerate(page, 0);
    assert.equal(check.args.messages[0].text, typed);
    await emit(page, 'generation-delta', { id: check.args.id, text: '\nHe and I' });
    await fail(page, check.args.id, 'Provider timed out');
    await page.locator('.notice', { hasText: 'Provider timed out' }).waitFor();
    assert.equal(await page.inputValue('#grammar-corrected'), '\nHe and I');
    assert.equal(await page.inputValue('#grammar-original'), typed);
    assert.equal(await page.locator('[data-action="replace-grammar"]').isDisabled(), true, 'no destination');
    await page.locator('[data-action="copy-grammar"]:not([disabled])').waitFor();

    // Replace without any destination is refused by the page itself.
    await page.evaluate(() => document.querySelector('[data-action="replace-grammar"]')!.removeAttribute('disabled'));
    await page.click('[data-action="replace-grammar"]');
    await page.locator('.notice', { hasText: UNAVAILABLE }).waitFor();
    assert.equal((await nativeCalls(page, 'replace')).length, 0);
    await context.close();
  });
});

describe('Fix grammar while the correction streams', () => {
  it('shows it in a read-only block extended in place, then ends as the text area with focus, selection and scroll', async () => {
    const { page, context } = await open();
    await page.click('.context-actions [data-action="grammar"]');
    await page.fill('#grammar-original', 'me and him goes home');
    await checkButton(page).click();
    const check = await nextGenerate(page, 0);
    // Long enough to be laid out in several groups of blocks of lines while it streams.
    const lines = Array.from({ length: 2400 }, (_, i) => `He and I go home, line ${i + 1}.\n`);
    const whole = `\n${lines.join('')}Done – ünïcode ✓`;
    const field = page.getByRole('textbox', { name: 'Corrected' });
    const cuts = [0, 40, 41, 200, 2100, 2101, 4000, 4500, 60000, 70000, whole.length];
    const pieces = cuts.slice(1).map((end, i) => whole.slice(cuts[i], end));

    await emit(page, 'generation-delta', { id: check.args.id, text: pieces[0] });
    await page.locator('output#grammar-corrected', { hasText: 'line 1' }).waitFor();
    assert.equal(await field.getAttribute('aria-readonly'), 'true');
    await page.evaluate(() => ((document.getElementById('grammar-corrected') as any).__first = true));
    for (const text of pieces.slice(1)) {
      await emit(page, 'generation-delta', { id: check.args.id, text });
      await page.evaluate(() => new Promise(requestAnimationFrame));
    }
    await page.waitForFunction((w) => (document.getElementById('grammar-corrected') as any).value === w, whole);
    const block = await page.evaluate(() => {
      const el = document.getElementById('grammar-corrected') as any;
      return {
        same: el.__first === true,
        appended: [...el.querySelectorAll('.lines')].some((lines) => lines.childNodes.length > 1),
        // Whole pixels: the two elements may be placed a fraction of a pixel apart, which shows as the same.
        box: Object.fromEntries(
          Object.entries(el.getBoundingClientRect().toJSON()).map(([k, v]) => [k, Math.round(v as number)]),
        ),
        scrollHeight: el.scrollHeight,
      };
    });
    assert.ok(block.same && block.appended, 'the frames appended to the block instead of rendering it again');
    await axe(page, 'streaming correction');

    // The student reads along: focuses the block, selects "He and I" of line 2 and scrolls down a little.
    const start = whole.indexOf('He and I go home, line 2');
    await page.evaluate(
      ([from, to]) => {
        const el = document.getElementById('grammar-corrected')!;
        const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
        const range = document.createRange();
        let seen = 0;
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          const length = (node as Text).length;
          if (from >= seen && from <= seen + length) range.setStart(node, from - seen);
          if (to >= seen && to <= seen + length) range.setEnd(node, to - seen);
          seen += length;
        }
        el.focus();
        getSelection()!.removeAllRanges();
        getSelection()!.addRange(range);
        el.scrollTop = 40;
      },
      [start, start + 'He and I'.length],
    );

    await finish(page, check.args.id);
    await page.locator('textarea#grammar-corrected').waitFor();
    const after = await page.evaluate(() => {
      const el = document.getElementById('grammar-corrected') as HTMLTextAreaElement;
      return {
        value: el.value,
        focused: document.activeElement === el,
        selection: [el.selectionStart, el.selectionEnd],
        scrollTop: el.scrollTop,
        box: Object.fromEntries(
          Object.entries(el.getBoundingClientRect().toJSON()).map(([k, v]) => [k, Math.round(v as number)]),
        ),
        scrollHeight: el.scrollHeight,
      };
    });
    assert.deepEqual(after, {
      value: whole,
      focused: true,
      selection: [start, start + 'He and I'.length],
      scrollTop: 40,
      box: block.box,
      scrollHeight: block.scrollHeight,
    });
    await page.locator('[data-action="copy-grammar"]:not([disabled])').waitFor();
    // The text area takes typing at once, over the selection carried into it.
    await page.keyboard.type('We');
    assert.equal(
      await page.inputValue('#grammar-corrected'),
      whole.replace('He and I go home, line 2', 'We go home, line 2'),
    );
    await page.click('[data-action="copy-grammar"]');
    assert.equal((await nativeCalls(page, 'copy')).at(-1)!.text, await page.inputValue('#grammar-corrected'));
    assert.deepEqual((page as any).pageErrors, []);
    await context.close();
  });
});

describe('Add to app', () => {
  const field = { hwnd: 42, pid: 7, editable: true, name: 'Notes', selection: '', value: '', blocked: false };

  it('each switch-on takes a fresh snapshot; one that returns after navigation is dropped', async () => {
    const other = conversation('Other', 0);
    const doc = documentWith([conversation('Essay', 1), other], MODEL);
    const { page, context } = await openPage(rig, {
      host: { replies: { load_state: doc, 'native_action:snapshot': field }, hold: ['native_action:snapshot'] },
    });
    await page.click('[data-action="chat"]');
    const settle = () => page.evaluate(() => (window as any).__host.release('native_action:snapshot'));

    await page.click('label.switch');
    await page.locator('#writing:checked[disabled]').waitFor();
    assert.equal(await page.locator('[data-action="grammar"]').isDisabled(), true, 'busy while snapshotting');
    await settle();
    await page.locator('#writing:checked:not([disabled])').waitFor();
    await page.click('label.switch');
    await page.locator('#writing:not(:checked)').waitFor();
    await page.click('label.switch');
    await settle();
    await page.locator('#writing:checked:not([disabled])').waitFor();
    assert.equal((await nativeCalls(page, 'snapshot')).length, 2);
    assert.equal((await calls(page, 'focusWindow')).length, 2);

    await page.click('label.switch');
    await page.click('label.switch');
    await page.locator('#writing:checked[disabled]').waitFor();
    await emit(page, 'navigate', `conversation:${other.id}`);
    await settle();
    await page.locator('#writing:not(:checked):not([disabled])').waitFor();
    assert.equal((await calls(page, 'focusWindow')).length, 2, 'the dropped snapshot does not take the focus');
    await context.close();
  });

  it('puts the keyboard in the message box once the field is chosen, so the instruction is typed at once', async () => {
    const doc = documentWith([conversation('Essay', 1)], MODEL);
    const { page, context } = await openPage(rig, {
      host: { replies: { load_state: doc, 'native_action:snapshot': field } },
    });
    await page.click('[data-action="chat"]');
    await page.click('label.switch');
    await page.locator('#writing:checked:not([disabled])').waitFor();
    await page.waitForFunction(() => document.activeElement?.id === 'draft', null, { timeout: 2000 });
    await page.keyboard.type('Summarise this');
    assert.equal(await page.inputValue('#draft'), 'Summarise this');
    assert.equal(await page.locator('#writing:checked').count(), 1);
    await context.close();
  });
});

async function axe(page: Page, label: string): Promise<void> {
  await page.evaluate(axeSource());
  const violations = await page.evaluate(async () => {
    const result = await (window as any).axe.run(document, { resultTypes: ['violations'] });
    return result.violations
      .filter((v: any) => v.impact === 'serious' || v.impact === 'critical')
      .map((v: any) => ({ id: v.id, nodes: v.nodes.map((n: any) => n.target) }));
  });
  assert.deepEqual(violations, [], `${label}: ${JSON.stringify(violations)}`);
}

describe('Fix grammar accessibility', () => {
  it('passes axe with a correction on screen and is reachable from the keyboard', async () => {
    const { page, context } = await open({ replies: { capture: captureReply } });
    await captureSelection(page);
    await page.click('.context-actions [data-action="grammar"]');
    const check = await nextGenerate(page, 0);
    await emit(page, 'generation-delta', { id: check.args.id, text: 'They’re going to the library tomorrow.' });
    await finish(page, check.args.id);
    await page.locator('[data-action="replace-grammar"]:not([disabled])').waitFor();
    await settled(page);
    await axe(page, 'grammar');
    await page.screenshot({ path: join(ARTIFACTS, 'grammar.png') });

    // Keyboard: focus the correction, then Tab reaches the check, Cancel, Copy and Replace in that order.
    await page.focus('#grammar-corrected');
    const order: string[] = [];
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press('Tab');
      order.push(await page.evaluate(() => document.activeElement?.getAttribute('data-action') ?? ''));
    }
    assert.deepEqual(order, ['generate-grammar', 'close-modal', 'copy-grammar', 'replace-grammar']);
    await page.keyboard.press('Enter');
    await page.locator('#lumen-shell.chat').waitFor();
    await context.close();
  });
});
