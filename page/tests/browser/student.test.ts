// What a student meets between the flows: a question sent from Home after other views, typing while the pointer is
// away, the message list around dialogs, focus and Enter, the words of the host's own system, errors that say
// what happened, and dialogs whose controls and focus rings stay inside them.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { PDFDocument } from 'pdf-lib';
import type { Page } from 'playwright-core';
import {
  calls,
  conversation,
  documentWith,
  emit,
  message,
  openPage,
  settled,
  startRig,
  type HostScript,
  type Rig,
} from './harness.ts';
import { finish, MODEL } from './fixtures.ts';

let rig: Rig;
before(async () => (rig = await startRig()));
after(() => rig.close());

function open(doc: object, script: HostScript = {}) {
  return openPage(rig, { host: { ...script, replies: { load_state: doc, ...script.replies } } });
}

async function openChat(doc: object, script: HostScript = {}) {
  const opened = await open(doc, script);
  await opened.page.click('header [data-action="chat"]');
  await opened.page.locator('#lumen-shell.chat').waitFor();
  await settled(opened.page);
  return opened;
}

async function nextGenerate(page: Page, before: number) {
  await page.waitForFunction(
    (n) => (window as any).__host.calls.filter((c: any) => c.name === 'generate').length > n,
    before,
  );
  return (await calls(page, 'generate')).at(-1)!;
}
const activeId = (page: Page) => page.evaluate(() => document.activeElement?.id ?? '');
/** Pixels between the message list's visible bottom and its content's end. */
const belowFold = (page: Page) =>
  page.$eval('.messages', (list) => list.scrollHeight - list.clientHeight - list.scrollTop);

/** A conversation long enough to scroll. */
function longChat() {
  const messages = [];
  for (let i = 1; i <= 12; i++) {
    messages.push(message('user', `Question ${i}: what happens to the cell in step ${i}?`));
    messages.push(message('assistant', `Answer ${i}.\n\n${'The membrane lets water through. '.repeat(6)}`));
  }
  return conversation('Biology', 5, messages);
}

describe('sending', () => {
  it('sends a question typed at Home after a prepared-pastes strip was shown, and streams its reply', async () => {
    const chat = conversation('Biology', 5, [message('user', 'Hi'), message('assistant', 'Hello')]);
    const { page } = await openChat(documentWith([chat], MODEL));
    await page.click('[data-action="pastes"]');
    await page.fill('#queue-instruction', 'Three words');
    await page.click('[data-action="generate-pastes"]');
    const pastes = await nextGenerate(page, 0);
    await emit(page, 'generation-delta', { id: pastes.args.id, text: '[{"text":"a"},{"text":"b"}]' });
    await finish(page, pastes.args.id);
    await page.locator('.answer').nth(1).waitFor();
    await page.click('[data-action="close-modal"]');
    await page.locator('.queue-strip').waitFor();

    await page.click('header [data-action="home"]');
    await page.locator('#lumen-shell.home').waitFor();
    await page.fill('#draft', 'What is osmosis?');
    await page.keyboard.press('Enter');
    const question = await nextGenerate(page, 1);
    assert.equal(question.args.messages.at(-1).text, 'What is osmosis?');
    await emit(page, 'generation-delta', { id: question.args.id, text: 'Water moves.' });
    await page.locator('.message.assistant', { hasText: 'Water moves.' }).waitFor();
    // The view is whole again: one composer, inside the chat body, and the strip below it.
    assert.equal(await page.locator('#lumen-shell form.composer').count(), 1);
    assert.equal(await page.locator('.chat-body > .composer + .queue-strip').count(), 1);
    assert.deepEqual((page as any).pageErrors, []);
  });

  it('ends the reply as failed with Retry when showing the sent question fails', async () => {
    const { page } = await openChat(documentWith([conversation('New conversation', 1)], MODEL));
    await page.fill('#draft', 'Why is the sky blue?');
    // The next change the page makes to its own markup fails once, as a broken patch would.
    await page.evaluate(() => {
      const insert = Node.prototype.insertBefore;
      const append = Node.prototype.appendChild;
      let armed = true;
      const fail = () => {
        armed = false;
        throw new DOMException('The object can not be found here.', 'NotFoundError');
      };
      Node.prototype.insertBefore = function <T extends Node>(this: Node, node: T, child: Node | null): T {
        if (armed && this instanceof Element && this.closest('#lumen-shell')) fail();
        return insert.call(this, node, child) as T;
      };
      Node.prototype.appendChild = function <T extends Node>(this: Node, node: T): T {
        if (armed && this instanceof Element && this.closest('#lumen-shell')) fail();
        return append.call(this, node) as T;
      };
    });
    await page.keyboard.press('Enter');
    await page.locator('.message.assistant', { hasText: 'Response interrupted' }).waitFor();
    await page.locator('[data-action^="retry:"]:not([disabled])').waitFor();
    assert.match((await page.locator('.notice span').textContent()) ?? '', /NotFoundError/);
    assert.equal((await calls(page, 'generate')).length, 0);

    await page.click('[data-action^="retry:"]');
    const retried = await nextGenerate(page, 0);
    assert.equal(retried.args.messages.at(-1).text, 'Why is the sky blue?');
  });
});

describe('typing while the pointer is away', () => {
  const compact = (page: Page) => page.locator('#lumen-shell.compact');

  it('collapses when a field only has the focus, and waits the close delay after the last keystroke', async () => {
    const chat = conversation('Biology', 5, [message('user', 'Hi'), message('assistant', 'Hello')]);
    const { page } = await openChat(documentWith([chat], { ...MODEL, openDelay: 0.1, closeDelay: 0.4 }));
    await page.mouse.move(450, 100);
    await page.click('#draft');
    await page.mouse.move(10, 700);
    await compact(page).waitFor({ timeout: 5000 });

    await page.mouse.move(450, 16);
    await page.locator('#lumen-shell.chat').waitFor({ timeout: 5000 });
    await settled(page);
    await page.click('#draft');
    await page.keyboard.type('The mito');
    await page.mouse.move(10, 700);
    // Twelve keys 90 ms apart outlast the close delay counted from the leave.
    await page.keyboard.type('chondria are', { delay: 90 });
    assert.equal(await page.inputValue('#draft', { timeout: 100 }), 'The mitochondria are');
    await compact(page).waitFor({ timeout: 5000 });
  });

  it('lets the panel collapse as soon as the window loses the keyboard after typing', async () => {
    const chat = conversation('Biology', 5, [message('user', 'Hi'), message('assistant', 'Hello')]);
    const { page } = await openChat(documentWith([chat], { ...MODEL, closeDelay: 1 }));
    await page.mouse.move(450, 100);
    await page.click('#draft');
    await page.mouse.move(10, 700);
    // Typing past the close delay counted from the leave: only the keys hold the panel now.
    await page.keyboard.type('The cell membrane is', { delay: 70 });
    const [before, after] = await page.evaluate(async () => {
      const isCompact = () => document.querySelector('#lumen-shell.compact') !== null;
      const held = isCompact();
      window.dispatchEvent(new FocusEvent('blur'));
      await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
      return [held, isCompact()];
    });
    assert.deepEqual([before, after], [false, true]);
  });

  it('keeps every key typed after Ctrl+N shrinks the panel away from the pointer', async () => {
    const messages = [1, 2, 3, 4].map((i) => message(i % 2 ? 'user' : 'assistant', `Message ${i}`));
    const { page } = await openChat(
      documentWith([conversation('Biology', 5, messages)], { ...MODEL, closeDelay: 0.3 }),
    );
    await page.mouse.move(450, 400);
    await page.click('#draft');
    await page.keyboard.press('Control+n');
    await page.keyboard.type('Osmosis moves water', { delay: 60 });
    assert.equal(await page.inputValue('#draft', { timeout: 100 }), 'Osmosis moves water');
    assert.equal(await activeId(page), 'draft');
  });
});

describe('the message list around dialogs', () => {
  it('is where it was when the dialog opened, and a sent question shows', async () => {
    const { page } = await openChat(documentWith([longChat()], MODEL));
    assert.ok((await belowFold(page)) < 2);

    // At the end before: at the end after, whichever dialog it was.
    for (const open of ['Control+,', 'model']) {
      if (open === 'model') await page.click('.model-button');
      else await page.keyboard.press(open);
      await page.locator('#lumen-shell.modal-shell').waitFor();
      await settled(page);
      await page.keyboard.press('Escape');
      await page.locator('#lumen-shell.chat').waitFor();
      await settled(page);
      assert.ok((await belowFold(page)) < 2, `after ${open}: ${await belowFold(page)} px below the fold`);
    }

    // Scrolled up before: the same place after.
    await page.$eval('.messages', (list) => (list.scrollTop = 120));
    await page.click('.model-button');
    await page.locator('.model-picker').waitFor();
    await page.keyboard.press('Escape');
    await page.locator('#lumen-shell.chat').waitFor();
    await settled(page);
    assert.equal(await page.$eval('.messages', (list) => list.scrollTop), 120);

    // Sending from up there shows the question just sent.
    await page.fill('#draft', 'And what about salt water?');
    await page.keyboard.press('Enter');
    await nextGenerate(page, 0);
    await settled(page);
    assert.ok((await belowFold(page)) < 2);
    const question = page.locator('.message.user').last();
    const [box, list] = [await question.boundingBox(), await page.locator('.messages').boundingBox()];
    assert.ok(box && list && box.y + box.height <= list.y + list.height + 1 && box.y >= list.y - 1);
    assert.equal(await activeId(page), 'draft');
  });
});

describe('focus and Enter', () => {
  it('focuses the message box at start and after dialogs, a dialog its first field, and Enter submits', async () => {
    const chat = conversation('Biology', 5, [message('user', 'Hi'), message('assistant', 'Hello')]);
    const { page } = await open(documentWith([chat], { provider: 'ollama' }), { keys: {} });
    await page.waitForFunction(() => document.activeElement?.id === 'draft');

    await page.keyboard.press('Control+,');
    await page.waitForFunction(() => document.activeElement?.id === 'display');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => document.activeElement?.id === 'draft');

    // The server address: Enter saves it and lists the server's models.
    await page.click('header [data-action="chat"]');
    await page.click('.model-button');
    await page.waitForFunction(() => document.activeElement?.id === 'endpoint-ollama');
    await page.fill('#endpoint-ollama', 'http://127.0.0.1:11434');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => (window as any).__host.calls.some((c: any) => c.name === 'models'));
    // An API key: Enter saves it.
    await page.click('[data-action="select-provider:openai"]');
    await page.click('#key-openai');
    await page.keyboard.type('course-key-1234');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() =>
      (window as any).__host.calls.some((c: any) => c.name === 'save_key' && c.args.key === 'course-key-1234'),
    );
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => document.activeElement?.id === 'draft');

    // A rename: the field has the focus, Enter saves, and the message box has the focus again.
    await page.click('header [data-action="home"]');
    await page.click('[data-action="history"]');
    await page.click('[data-action^="rename:"]');
    await page.waitForFunction(() => document.activeElement?.id === 'rename-title');
    await page.fill('#rename-title', 'Cell biology');
    await page.keyboard.press('Enter');
    await page.locator('.history-title', { hasText: 'Cell biology' }).waitFor();
    // The history view has no message box; a dialog without fields starts on its first button.
    await page.click('[data-action^="delete:"]');
    await page.waitForFunction(() => (document.activeElement as HTMLElement)?.dataset.action === 'close-modal');
  });
});

/** A PDF of `count` blank pages. */
async function blankPdf(count: number): Promise<string> {
  const pdf = await PDFDocument.create();
  for (let i = 0; i < count; i++) pdf.addPage([612, 792]);
  return Buffer.from(await pdf.save()).toString('base64');
}

/** Whether `selector`'s box, grown by its focus ring (2 px, 3 px outside), fits in every box that clips it. */
const ringFits = (page: Page, selector: string) =>
  page.$eval(selector, (element) => {
    const ring = element.getBoundingClientRect();
    const [top, right, bottom, left] = [ring.top - 5, ring.right + 5, ring.bottom + 5, ring.left - 5];
    for (let box = element.parentElement; box; box = box.parentElement) {
      const style = getComputedStyle(box);
      if (style.overflowX === 'visible' && style.overflowY === 'visible' && style.clipPath === 'none') continue;
      const clip = box.getBoundingClientRect();
      if (top < clip.top || left < clip.left || bottom > clip.bottom || right > clip.right) {
        return `${box.className} clips [${[top, right, bottom, left].map(Math.round)}] to [${[clip.top, clip.right, clip.bottom, clip.left].map(Math.round)}]`;
      }
    }
    return 'fits';
  });

describe('dialog layout', () => {
  it('keeps the PDF page picker buttons inside after an error; Enter in the pages field attaches', async () => {
    const { page } = await openChat(documentWith([conversation('New conversation', 1)], MODEL), {
      replies: { choose_files: [{ name: 'reader.pdf', mime: 'application/pdf', data: await blankPdf(12) }] },
    });
    await page.click('[data-action="attach"]');
    await page.waitForFunction(() => document.activeElement?.id === 'pdf-pages');
    await page.fill('#pdf-pages', '0');
    await page.keyboard.press('Enter');
    await page.locator('.status', { hasText: 'Error: Choose pages between 1 and 12.' }).waitFor();
    await settled(page);
    // Both buttons in full view inside the picker, with nothing to scroll to.
    const body = page.locator('.panel-body');
    assert.equal(await body.evaluate((b) => b.scrollHeight <= b.clientHeight), true);
    const view = (await body.boundingBox())!;
    for (const action of ['close-modal', 'pdf-confirm']) {
      const button = (await page.locator(`.panel-body [data-action="${action}"]`).boundingBox())!;
      assert.ok(button.y >= view.y && button.y + button.height <= view.y + view.height, `${action} is cut off`);
    }
    assert.equal(await ringFits(page, '#pdf-pages'), 'fits');
    await page.fill('#pdf-pages', '1-2');
    await page.keyboard.press('Enter');
    await page.locator('.chip', { hasText: 'reader.pdf · page 2' }).waitFor();
  });

  it('leaves room for the focus rings of fields and chips', async () => {
    const many = Array.from({ length: 14 }, (_, i) =>
      conversation(`Chat ${i}`, 100 - i, [message('user', `Question ${i}`)]),
    );
    const attachments = Array.from({ length: 6 }, (_, i) => ({
      id: `a${i}`,
      name: `notes-${i}.txt`,
      mime: 'text/plain',
      text: 'x',
    }));
    (many[0] as { attachments: unknown[] }).attachments = attachments;
    const { page } = await open(documentWith(many, MODEL));
    await page.click('[data-action="history"]');
    await page.locator('.history-row').first().waitFor();
    await settled(page);
    assert.equal(await ringFits(page, '#history-search'), 'fits');
    await page.$eval('.panel-body', (body) => (body.scrollTop = 200));
    assert.equal(await ringFits(page, '#history-search'), 'fits');

    await page.click('[data-action^="rename:"]');
    await page.locator('#rename-title').waitFor();
    await settled(page);
    assert.equal(await ringFits(page, '#rename-title'), 'fits');
    await page.keyboard.press('Escape');

    await page.click(`[data-action="conversation:${many[0].id}"]`);
    await page.locator('.chips .chip').first().waitFor();
    await settled(page);
    assert.equal(await ringFits(page, '.chips .chip-open'), 'fits');
  });

  it('draws whole focus rings on the first and last models of a scrolled model list', async () => {
    const models = Array.from({ length: 20 }, (_, i) => `model-${i + 1}`);
    const { page } = await openChat(documentWith([conversation('New conversation', 1)], { provider: 'openai' }), {
      keys: { openai: true },
      replies: { models },
    });
    await page.click('[data-action="models"]');
    await page.locator('.model-option').nth(19).waitFor();
    await settled(page);
    const rings: Record<string, string> = {};
    for (const n of [1, 20]) {
      await page.focus(`[data-model="model-${n}"]`);
      rings[n] = await ringFits(page, `[data-model="model-${n}"]`);
    }
    assert.deepEqual(rings, { 1: 'fits', 20: 'fits' });
  });

  it('shows an attachment preview at most 380 pixels high', async () => {
    const scratch = await rig.browser.newPage();
    const tall = await scratch.evaluate(async () => {
      const canvas = new OffscreenCanvas(600, 1500);
      const context = canvas.getContext('2d')!;
      context.fillStyle = '#fff';
      context.fillRect(0, 0, 600, 1500);
      const bytes = new Uint8Array(await (await canvas.convertToBlob({ type: 'image/png' })).arrayBuffer());
      let binary = '';
      for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      return btoa(binary);
    });
    await scratch.close();
    const page1 = { id: 'p1', name: 'reader.pdf · page 1', mime: 'image/png', data: tall, text: 'Page text' };
    const chat = conversation('Reading', 5, [{ ...message('user', 'Look'), attachments: [page1] }]);
    const { page } = await openChat(documentWith([chat], MODEL));
    await page.click('.message .chip-open');
    await page.locator('.preview-image').waitFor();
    await settled(page);
    const image = (await page.locator('.preview-image').boundingBox())!;
    assert.ok(image.height <= 380 && image.height > 300, `preview is ${image.height} px high`);
    assert.ok(await page.locator('.preview-text').isVisible());
  });
});

describe('errors that say what happened', () => {
  it('names a text file that is not UTF-8', async () => {
    const latin1 = Buffer.from([0x63, 0x61, 0x66, 0xe9]).toString('base64'); // "café" in Latin-1
    const { page } = await openChat(documentWith([conversation('New conversation', 1)], MODEL), {
      replies: { choose_files: [{ name: 'notes.txt', mime: 'text/plain', data: latin1 }] },
    });
    await page.click('[data-action="attach"]');
    await page.locator('.notice span', { hasText: 'Error: notes.txt is not UTF-8 text.' }).waitFor();
  });

  it('opens the island to show why the context shortcut captured nothing', async () => {
    const { page } = await open(documentWith([conversation('New conversation', 1)], MODEL), {
      failures: { capture: 'No window to capture.' },
    });
    await page.keyboard.press('Escape');
    await page.locator('#lumen-shell.compact').waitFor();
    await emit(page, 'context-request', null);
    await page.locator('.notice span', { hasText: 'No window to capture.' }).waitFor();
    assert.equal(await page.locator('#lumen-shell.compact').count(), 0);
  });
});

describe('the host system in Settings', () => {
  const settingsText = async (members?: Record<string, unknown>) => {
    const { page } = await open(documentWith([conversation('New conversation', 1)], { language: 'fr-FR' }), {
      members,
    });
    await page.keyboard.press('Control+,');
    await page.locator('.version').waitFor();
    return {
      text: (await page.locator('.panel-body').textContent()) ?? '',
      languages: await page.$$eval('#language option', (options) => options.map((o) => o.textContent)),
      chosen: await page.$$eval('#language option[selected]', (options) => options.map((o) => o.textContent)),
    };
  };

  it('names the keyring, Linux and the languages the Linux recognizer accepts', async () => {
    const linux = await settingsText({ platform: 'linux', dictationLanguages: ['en-US'] });
    assert.match(
      linux.text,
      /API keys stay in the system keyring\. Conversations and attachments are saved on this computer\./,
    );
    assert.match(linux.text, /Lumen 0\.2\.8 · Linux · Open-source licenses/);
    assert.doesNotMatch(linux.text, /Windows/);
    assert.deepEqual(linux.languages, ['Automatic', 'en-US']);
    // The stored language is not one this host recognises: the picker shows Automatic and keeps the setting.
    assert.deepEqual(linux.chosen, []);
  });

  it('keeps the Windows texts and the full language list on Windows', async () => {
    const windows = await settingsText({ platform: 'windows' });
    assert.match(
      windows.text,
      /API keys stay in Windows Credential Manager\. Conversations and attachments are saved on this PC\./,
    );
    assert.match(windows.text, /Uses the speech languages installed in Windows\./);
    assert.match(windows.text, /Lumen 0\.2\.8 · Windows · Open-source licenses/);
    assert.equal(windows.languages.length, 11);
    assert.deepEqual(windows.chosen, ['fr-FR']);
  });
});
