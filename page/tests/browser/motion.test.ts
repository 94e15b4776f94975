import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { calls, conversation, documentWith, message, openPage, settled, startRig, type Rig } from './harness.ts';

let rig: Rig;
before(async () => (rig = await startRig()));
after(() => rig.close());

const fourMessages = (settings: object = {}) =>
  documentWith(
    [
      conversation('Four', 10, [
        message('user', 'a'),
        message('assistant', 'b'),
        message('user', 'c'),
        message('assistant', 'd'),
      ]),
    ],
    settings,
  );

const resizes = async (page: any) => (await calls(page, 'resize')).map((c) => [c.args.width, c.args.height]);

describe('island motion', () => {
  it('growing home → chat with four messages asks for 749 × 458, animates, then settles at 720 × 440', async () => {
    const { page, context } = await openPage(rig, { host: { replies: { load_state: fourMessages() } } });
    await settled(page);
    const before = (await resizes(page)).length;
    const heights: number[] = [];
    await page.exposeFunction('sample', (h: number) => heights.push(h));
    await page.evaluate(() => {
      const surface = document.querySelector('.surface') as HTMLElement;
      const tick = () => {
        (window as any).sample(parseFloat(surface.style.height));
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    await page.click('[data-action="chat"]');
    await settled(page);
    assert.deepEqual((await resizes(page)).slice(before), [
      [749, 458],
      [720, 440],
    ]);
    const peak = Math.max(...heights);
    const between = heights.filter((h) => h !== heights[0] && h !== 440);
    assert.ok(between.length > 0, `the outline moved through intermediate sizes: ${heights.join(', ')}`);
    assert.ok(peak < 440 + 0.06 * 120, `overshoot stays within the spring's bound: ${peak}`);
    // The overshoot lasts about half the move; frames this test samples are only dense enough to land in it
    // when the browser is not starved of CPU, so it is required once the move was seen in enough frames.
    if (between.length >= 12) assert.ok(peak > 440, `overshoot peak ${peak} in ${between.length} frames`);
    assert.equal(await page.locator('.surface').evaluate((e: HTMLElement) => e.style.height), '440px');
    assert.match(
      await page.locator('.surface').evaluate((e: HTMLElement) => e.style.clipPath),
      /^path\("M ?0 0 H 720 Q 688 0 688 32 V 400 Q 688 440 648 440 H 72 Q 32 440 32 400 V 32 Q 32 0 0 0 Z"\)$/,
    );
    await context.close();
  });

  it('with reduced motion, by setting or by system preference, every move jumps to the exact size', async () => {
    for (const [label, options] of [
      ['setting', { host: { replies: { load_state: fourMessages({ reduceMotion: true }) } } }],
      ['system', { host: { replies: { load_state: fourMessages() } }, reducedMotion: true }],
    ] as const) {
      const { page, context } = await openPage(rig, options);
      await settled(page);
      const before = (await resizes(page)).length;
      await page.click('[data-action="chat"]');
      await settled(page);
      assert.deepEqual(
        (await resizes(page)).slice(before),
        [
          [720, 440],
          [720, 440],
        ],
        label,
      );
      if (label === 'setting') {
        assert.equal(await page.evaluate(() => document.documentElement.classList.contains('reduce-motion')), true);
      }
      await context.close();
    }
  });

  it('collapses to 400 × 32, or 160 × 32 with hideIdle, and a grant smaller than asked bounds the outline', async () => {
    for (const [hideIdle, width] of [
      [false, 400],
      [true, 160],
    ] as const) {
      const { page, context } = await openPage(rig, { host: { replies: { load_state: fourMessages({ hideIdle }) } } });
      await settled(page);
      await page.click('[data-action="collapse"]');
      await settled(page);
      assert.deepEqual((await resizes(page)).at(-1), [width, 32]);
      assert.equal(
        await page.locator('#lumen-shell.compact').getAttribute('class'),
        hideIdle ? 'shell compact idle' : 'shell compact',
      );
      await context.close();
    }
    const { page, context } = await openPage(rig, {
      host: { grant: { width: 650, height: 400 }, replies: { load_state: fourMessages() } },
    });
    await settled(page);
    await page.click('[data-action="chat"]');
    await settled(page);
    const size = await page.locator('.surface').evaluate((e: HTMLElement) => [e.style.width, e.style.height]);
    assert.deepEqual(size, ['650px', '400px']);
    await context.close();
  });

  it('a collapse under the pointer stays shut until the pointer leaves and comes back; leaving collapses unless frozen', async () => {
    const doc = fourMessages({ openDelay: 0.1, closeDelay: 0.2 });
    const { page, context } = await openPage(rig, { host: { replies: { load_state: doc } } });
    await settled(page);
    // Escape collapses with suppression like the button; the pointer stays on what remains of the island.
    await page.mouse.move(450, 16);
    await page.keyboard.press('Escape');
    await page.locator('#lumen-shell.compact').waitFor();
    await settled(page);
    await page.mouse.move(455, 16);
    await page.waitForTimeout(400);
    assert.equal(await page.locator('#lumen-shell.compact').count(), 1, 'suppressed while the pointer stays');
    await page.mouse.move(450, 600);
    await page.waitForTimeout(100);
    await page.mouse.move(450, 16);
    await page.locator('#lumen-shell.home').waitFor({ timeout: 3000 });
    await settled(page);

    await page.mouse.move(450, 600);
    await page.locator('#lumen-shell.compact').waitFor({ timeout: 3000 });
    await settled(page);
    await page.mouse.move(450, 16);
    await page.locator('#lumen-shell.home').waitFor({ timeout: 3000 });
    await settled(page);
    await page.click('[data-action="freeze"]');
    assert.equal(await page.locator('[aria-label="Unfreeze Lumen"].frozen').count(), 1);
    await page.mouse.move(450, 600);
    await page.waitForTimeout(600);
    assert.equal(await page.locator('#lumen-shell.home').count(), 1, 'frozen panels stay open');
    await context.close();
  });
});

describe('opening the compact island without the mouse', () => {
  it('files dragged onto it open the panel, which closes again when they are taken away undropped', async () => {
    const doc = fourMessages({ closeDelay: 0.2 });
    const { page, context } = await openPage(rig, { host: { replies: { load_state: doc, take_dropped: [] } } });
    await page.click('[data-action="collapse"]');
    await page.locator('#lumen-shell.compact').waitFor();
    // The files come from another window: the pointer is not on the island.
    await page.mouse.move(450, 600);
    const drag = (type: string) => page.evaluate((t) => (window as any).__host.drag(t), type);
    await drag('enter');
    await drag('over');
    await page.locator('#lumen-shell.home.drop-zone').waitFor();
    await settled(page);
    assert.deepEqual((await resizes(page)).at(-1), [600, 320], 'the whole panel is the drop target');
    await drag('leave');
    await page.locator('#lumen-shell.compact').waitFor({ timeout: 3000 });

    await drag('enter');
    await drag('over');
    await page.locator('#lumen-shell.drop-zone').waitFor();
    await drag('drop');
    await page.locator('#lumen-shell.chat').waitFor();
    assert.equal((await calls(page, 'take_dropped')).length, 1);
    await context.close();
  });

  it('a panel a drag opened stays open while the pointer is elsewhere, until the files are taken away', async () => {
    // The pointer rests on the island (a long open delay keeps that from opening it), then the files come and the
    // pointer leaves once the panel has begun to grow: only the drag's leave may close it.
    const doc = fourMessages({ closeDelay: 0.05, openDelay: 30 });
    const { page, context } = await openPage(rig, { host: { replies: { load_state: doc, take_dropped: [] } } });
    await page.keyboard.press('Escape');
    await page.locator('#lumen-shell.compact').waitFor();
    await settled(page);
    await page.mouse.move(450, 16);
    const drag = (type: string) => page.evaluate((t) => (window as any).__host.drag(t), type);
    await drag('enter');
    await drag('over');
    await page.waitForFunction(() => document.querySelector('.surface')!.getBoundingClientRect().height > 40);
    await page.mouse.move(450, 600);
    await page.locator('#lumen-shell.home.drop-zone').waitFor();
    // A collapse by leaving would come the close delay after the panel has grown, and move the island again: the
    // second wait for rest outlasts it.
    await settled(page);
    await settled(page);
    assert.equal(await page.locator('#lumen-shell.home').count(), 1, 'open while the files are over it');
    await drag('leave');
    await page.locator('#lumen-shell.compact').waitFor({ timeout: 3000 });
    await context.close();
  });

  it('a key on the focused island, a tray entry or a second start puts the keyboard in the message box', async () => {
    const { page, context } = await openPage(rig, { host: { replies: { load_state: fourMessages() } } });
    for (const open of [
      () => page.keyboard.press('Enter'),
      () => page.evaluate(() => (window as any).__host.emit('navigate', 'home')),
    ]) {
      await page.click('[data-action="collapse"]');
      await page.locator('#lumen-shell.compact').waitFor();
      await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
      await open();
      await page.locator('#lumen-shell.home').waitFor();
      await page.waitForFunction(() => document.activeElement?.id === 'draft', null, { timeout: 2000 });
    }
    await page.keyboard.type('Osmosis');
    assert.equal(await page.inputValue('#draft'), 'Osmosis');
    await context.close();
  });
});

describe('preview mode', () => {
  it('marks the page, keeps the document in lumen-preview, and clamps the island to the browser window', async () => {
    const { page, context } = await openPage(rig, { host: false, viewport: { width: 520, height: 700 } });
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('preview')), true);
    await page.fill('#draft', 'kept across reloads');
    // Without a host the page keeps its document in local storage, once its save timer fires.
    await page.waitForFunction(() => {
      const stored = localStorage.getItem('lumen-preview');
      return stored !== null && JSON.parse(stored).conversations[0].draft === 'kept across reloads';
    });
    await page.reload();
    await page.locator('#draft').waitFor();
    assert.equal(await page.inputValue('#draft'), 'kept across reloads');
    await page.click('[data-action="chat"]');
    await settled(page);
    assert.equal(await page.locator('.surface').evaluate((e: HTMLElement) => e.style.width), '520px');
    await context.close();
  });

  it('copies through the browser clipboard and answers other backend features with the app-only message', async () => {
    const reply = 'Copy **this** and see [the docs](https://example.org/x).';
    const doc = documentWith([conversation('Preview', 5, [message('user', 'q'), message('assistant', reply)])]);
    const { page, context } = await openPage(rig, { host: false, storage: JSON.stringify(doc) });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(rig.url).origin });
    await page.click('[data-action="chat"]');
    await page.click('.meta [data-action^="copy:"]');
    await page.waitForFunction(async (text) => (await navigator.clipboard.readText()) === text, reply);
    await page.click('.bubble a');
    await page.locator('.notice').getByText('Open the Windows app to use this feature.', { exact: true }).waitFor();
    assert.equal(page.url(), rig.url, 'links never navigate the page');
    await context.close();
  });
});
