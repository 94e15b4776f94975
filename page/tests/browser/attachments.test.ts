import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { PDFDocument, StandardFonts } from 'pdf-lib';
import type { Page } from 'playwright-core';
import { calls, conversation, documentWith, message, openPage, settled, startRig, type Rig } from './harness.ts';
import { b64 } from './fixtures.ts';

let rig: Rig;
before(async () => (rig = await startRig()));
after(() => rig.close());

/** A PDF of `count` US-letter pages, each saying its number, made here so no fixture file is needed. */
async function letterPdf(count: number): Promise<string> {
  const pdf = await PDFDocument.create();
  const font = await pdf.embedFont(StandardFonts.Helvetica);
  for (let i = 1; i <= count; i++)
    pdf.addPage([612, 792]).drawText(`Page ${i} of the worksheet`, { x: 72, y: 700, font, size: 18 });
  return Buffer.from(await pdf.save()).toString('base64');
}

/** Answers `command` with `value` from now on (the fake host's script is fixed when the page opens). */
async function answer(page: Page, command: string, value: unknown): Promise<void> {
  await page.evaluate(
    ([name, reply]) => {
      const host = (window as any).lumenHost;
      const original = host.invoke.bind(host);
      host.invoke = (n: string, args: unknown) => {
        if (n !== name) return original(n, args);
        (window as any).__host.calls.push({ name: n, args, at: performance.now() });
        return Promise.resolve(JSON.parse(JSON.stringify(reply)));
      };
    },
    [command, value] as const,
  );
}

/** A JPEG of the given size drawn in the page (the engine's own encoder). */
const jpeg = (page: Page, width: number, height: number): Promise<string> =>
  page.evaluate(
    async ([w, h]) => {
      const canvas = new OffscreenCanvas(w, h);
      const context = canvas.getContext('2d')!;
      context.fillStyle = '#3a6';
      context.fillRect(0, 0, w, h);
      const bytes = new Uint8Array(await (await canvas.convertToBlob({ type: 'image/jpeg' })).arrayBuffer());
      let binary = '';
      for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      return btoa(binary);
    },
    [width, height] as const,
  );

/** The current conversation's draft attachments as the page last saved them. */
async function savedDraft(page: Page, count: number): Promise<any[]> {
  for (let i = 0; i < 600; i++) {
    const saves = await calls(page, 'save_state');
    const doc = saves.at(-1)?.args.state;
    const chat = doc?.conversations.find((c: any) => c.id === doc.current);
    if (chat && chat.attachments.length >= count) return chat.attachments;
    await page.waitForTimeout(50);
  }
  throw new Error(`no save with ${count} attachments (status: ${await page.locator('.notice').allTextContents()})`);
}

const imageSize = (page: Page, data: string) =>
  page.evaluate(async (d) => {
    const bitmap = await createImageBitmap(new Blob([Uint8Array.from(atob(d), (c) => c.charCodeAt(0))]));
    return [bitmap.width, bitmap.height];
  }, data);

const statusText = (page: Page) => page.locator('#lumen-shell .notice span').first().textContent();

describe('attachments', () => {
  it('re-encodes images as PNG, scaling only the large ones', async () => {
    const { page, context } = await openPage(rig);
    await answer(page, 'choose_files', [
      { name: 'board.jpg', mime: 'image/jpeg', data: await jpeg(page, 4000, 3000) },
      { name: 'tiny.jpg', mime: 'image/jpeg', data: await jpeg(page, 100, 50) },
    ]);
    await page.keyboard.press('Control+o');
    const [big, small] = await savedDraft(page, 2);
    assert.deepEqual([big.name, big.mime, small.name, small.mime], ['board.jpg', 'image/png', 'tiny.jpg', 'image/png']);
    assert.deepEqual(await imageSize(page, big.data), [2400, 1800]);
    assert.deepEqual(await imageSize(page, small.data), [100, 50]);
    assert.equal(await page.locator('.empty-chat').count(), 1, 'the chat view opens');
    assert.equal(await page.locator('.chip img').count(), 2);
    await context.close();
  });

  it('scales a detailed photo further until its PNG fits what every provider takes per image', async () => {
    const { page, context } = await openPage(rig);
    // Noise does not compress: at 1800 × 1350 its PNG is about twice the limit, as a detailed photo's can be.
    const photo = await page.evaluate(async () => {
      const canvas = new OffscreenCanvas(1800, 1350);
      const context = canvas.getContext('2d')!;
      const pixels = context.createImageData(1800, 1350);
      let seed = 7;
      for (let i = 0; i < pixels.data.length; i++) {
        seed = (seed * 1103515245 + 12345) >>> 0;
        pixels.data[i] = i % 4 === 3 ? 255 : seed >>> 24;
      }
      context.putImageData(pixels, 0, 0);
      const bytes = new Uint8Array(
        await (await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.9 })).arrayBuffer(),
      );
      let binary = '';
      for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      return btoa(binary);
    });
    await answer(page, 'choose_files', [{ name: 'photo.jpg', mime: 'image/jpeg', data: photo }]);
    await page.keyboard.press('Control+o');
    const [stored] = await savedDraft(page, 1);
    assert.equal(stored.mime, 'image/png');
    assert.ok(stored.data.length <= 5 * 1024 * 1024, `${stored.data.length} Base64 characters`);
    const [width, height] = await imageSize(page, stored.data);
    assert.ok(width < 1800 && width > 600, `${width} px wide`);
    assert.equal(Math.round((width / height) * 3), 4, 'the aspect ratio stays');
    await context.close();
  });

  it('asks which pages of a long PDF and renders them at twice their size with their text', async () => {
    const { page, context } = await openPage(rig);
    await answer(page, 'choose_files', [{ name: 'worksheet.pdf', mime: 'application/pdf', data: await letterPdf(12) }]);
    await page.keyboard.press('Control+o');
    const input = page.locator('#pdf-pages');
    await input.waitFor();
    assert.equal(await input.inputValue(), '1-10');
    assert.match((await page.locator('#lumen-shell').textContent()) ?? '', /worksheet\.pdf · 12 pages/);

    for (const [entry, expected] of [
      ['13', 'Error: Choose pages between 1 and 12.'],
      ['1-5, 6-10, 11', 'Error: Choose up to 10 pages.'],
      ['2,', 'Error: Use page numbers or ranges, for example 1-3, 7.'],
    ]) {
      await input.fill(entry);
      await page.click('[data-action="pdf-confirm"]');
      assert.equal(await page.locator('#lumen-shell .status:not([hidden])').textContent(), expected);
    }
    await input.fill('7, 1-3');
    await page.click('[data-action="pdf-confirm"]');
    const pages = await savedDraft(page, 4);
    assert.deepEqual(
      pages.map((p) => p.name),
      [1, 2, 3, 7].map((n) => `worksheet.pdf · page ${n}`),
    );
    assert.deepEqual(await imageSize(page, pages[0].data), [1224, 1584]);
    assert.match(pages[3].text, /Page 7 of the worksheet/);
    assert.equal(pages[3].mime, 'image/png');
    await context.close();
  });

  it('attaches a short PDF whole, and a cancelled page choice adds nothing', async () => {
    const { page, context } = await openPage(rig);
    await answer(page, 'choose_files', [{ name: 'short.pdf', mime: 'application/pdf', data: await letterPdf(2) }]);
    await page.keyboard.press('Control+o');
    assert.deepEqual(
      (await savedDraft(page, 2)).map((p) => p.name),
      ['short.pdf · page 1', 'short.pdf · page 2'],
    );

    await answer(page, 'choose_files', [{ name: 'long.pdf', mime: 'application/pdf', data: await letterPdf(11) }]);
    await page.keyboard.press('Control+o');
    await page.locator('#pdf-pages').waitFor();
    await page.click('[data-action="close-modal"]');
    await page.locator('#pdf-pages').waitFor({ state: 'detached' });
    assert.equal((await savedDraft(page, 2)).length, 2);
    await context.close();
  });

  it('decodes text files strictly, keeping what came before a bad file', async () => {
    const { page, context } = await openPage(rig);
    await answer(page, 'choose_files', [
      { name: 'notes.md', mime: 'text/plain', data: b64('\uFEFF# Cells\nMitochondria ✓') },
      { name: 'broken.txt', mime: 'text/plain', data: b64(new Uint8Array([0x61, 0xff, 0x62])) },
      { name: 'after.txt', mime: 'text/plain', data: b64('never attached') },
    ]);
    await page.keyboard.press('Control+o');
    await page.waitForFunction(() => /UTF-8/.test(document.querySelector('#lumen-shell .notice')?.textContent ?? ''));
    const draft = await savedDraft(page, 1);
    assert.equal(draft.length, 1);
    assert.equal(draft[0].text, '# Cells\nMitochondria ✓');
    assert.equal(draft[0].data, undefined);
    assert.equal(await statusText(page), 'Error: broken.txt is not UTF-8 text.');
    await context.close();
  });

  it('a cancelled dialog still opens the chat view', async () => {
    const { page, context } = await openPage(rig);
    await answer(page, 'choose_files', []);
    assert.equal(await page.locator('.empty-chat').count(), 0);
    await page.keyboard.press('Control+o');
    await page.locator('.empty-chat').waitFor();
    assert.equal(await page.locator('.chip').count(), 0);
    await context.close();
  });

  it('after the file dialog the keyboard is in the PDF page field, else the message box', async () => {
    const { page, context } = await openPage(rig);
    const focused = () => page.evaluate(() => document.activeElement?.id ?? '');
    const text = [{ name: 'notes.txt', mime: 'text/plain', data: b64('Osmosis') }];
    // From Home's Attach button, which the chat view replaces.
    await answer(page, 'choose_files', text);
    await page.click('.home-content [data-action="attach"]');
    await page.locator('.chip').waitFor();
    await page.waitForFunction(() => document.activeElement?.id === 'draft', null, { timeout: 2000 });

    // A long PDF from the chat view's attach button: the page field, then the message box once pages are chosen.
    await answer(page, 'choose_files', [{ name: 'long.pdf', mime: 'application/pdf', data: await letterPdf(11) }]);
    await page.click('.composer [data-action="attach"]');
    await page.locator('#pdf-pages').waitFor();
    await page.waitForFunction(() => document.activeElement?.id === 'pdf-pages', null, { timeout: 2000 });
    await page.keyboard.press('Enter');
    await page.locator('.chip').nth(10).waitFor();
    await page.waitForFunction(() => document.activeElement?.id === 'draft', null, { timeout: 2000 });
    assert.equal(await focused(), 'draft');
    await context.close();
  });

  it('chips keep their page number in view, a sent message shows them all, and the list never scrolls sideways', async () => {
    const pdfPage = (n: number) => ({
      id: `page-${n}`,
      name: `chemistry-worksheet-week-12.pdf · page ${n}`,
      mime: 'image/png',
      text: `Page ${n}`,
    });
    const sent = { ...message('user', 'Explain these'), attachments: [1, 2, 3, 4, 5].map(pdfPage) };
    const chat = conversation(
      'Chemistry',
      5,
      [sent, message('assistant', 'Photosynthesis is how plants make sugar.')],
      {
        attachments: [6, 7].map(pdfPage),
      },
    );
    const { page, context } = await openPage(rig, { host: { replies: { load_state: documentWith([chat]) } } });
    await page.click('header [data-action="chat"]');
    await page.locator('#lumen-shell.chat').waitFor();
    await settled(page);
    const layout = await page.evaluate(() => {
      const list = document.querySelector<HTMLElement>('.messages')!;
      list.scrollLeft = 40;
      const sentChips = document.querySelector<HTMLElement>('.message .chips')!;
      const tails = [...document.querySelectorAll('.chip')].map((chip) => {
        const tail = chip.querySelector('.chip-tail')!;
        const [outer, inner] = [chip.getBoundingClientRect(), tail.getBoundingClientRect()];
        return inner.right <= outer.right && inner.left >= outer.left ? tail.textContent : `cut: ${tail.textContent}`;
      });
      return {
        sideways: list.scrollWidth - list.clientWidth,
        scrollLeft: list.scrollLeft,
        sentHidden: sentChips.scrollHeight - sentChips.clientHeight,
        tails,
      };
    });
    assert.deepEqual(layout, {
      sideways: 0,
      scrollLeft: 0,
      sentHidden: 0,
      tails: [1, 2, 3, 4, 5, 6, 7].map((n) => ` · page ${n}`),
    });

    // Chips added below the draft's two visible rows are scrolled into view.
    const notes = [1, 2, 3, 4].map((n) => ({ name: `notes-${n}.txt`, mime: 'text/plain', data: b64(`Note ${n}`) }));
    await answer(page, 'choose_files', notes);
    await page.keyboard.press('Control+o');
    await page.locator('.chat-body > .chips .chip').nth(5).waitFor();
    const shown = await page.evaluate(() => {
      const row = document.querySelector('.chat-body > .chips')!.getBoundingClientRect();
      const last = document.querySelector('.chat-body > .chips .chip:last-child')!.getBoundingClientRect();
      return last.top >= row.top && last.bottom <= row.bottom;
    });
    assert.equal(shown, true, 'the newest chip is in view');
    await context.close();
  });

  it('brings a context capture in with its selection unless the field is blocked', async () => {
    const { page, context } = await openPage(rig);
    const shot = { name: 'Screenshot.png', mime: 'image/png', data: await jpeg(page, 320, 200) };
    await answer(page, 'capture', { ...shot, target: { hwnd: 9, blocked: true, editable: false, name: 'keepass' } });
    await page.evaluate(() => (window as any).__host.emit('context-request', null));
    const draft = await savedDraft(page, 1);
    assert.equal(draft[0].name, 'Screenshot.png');
    assert.equal(draft[0].mime, 'image/png');
    assert.equal(draft[0].target, undefined);
    assert.equal(await page.locator('.selection').count(), 0);

    await answer(page, 'capture', { ...shot, target: { hwnd: 9, blocked: false, selection: 'the Krebs cycle' } });
    await page.evaluate(() => (window as any).__host.emit('context-request', null));
    await page.locator('.selection', { hasText: 'the Krebs cycle' }).waitFor();
    const captures = await calls(page, 'capture');
    assert.deepEqual(
      captures.map((c) => c.args),
      [{ context: true }, { context: true }],
    );
    await context.close();
  });

  it('previews and removes a draft attachment', async () => {
    const { page, context } = await openPage(rig);
    await answer(page, 'choose_files', [{ name: 'a.txt', mime: 'text/plain', data: b64('line one\nline two') }]);
    await page.keyboard.press('Control+o');
    await savedDraft(page, 1);
    await page.click('.chip [data-action^="preview:"]');
    await page.locator('pre', { hasText: 'line two' }).waitFor();
    await page.click('[data-action="close-modal"]');
    await page.click('.chip [aria-label="Remove attachment"]');
    await page.locator('.chip').waitFor({ state: 'detached' });
    await context.close();
  });
});
