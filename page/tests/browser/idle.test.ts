import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import type { Page } from 'playwright-core';
import { conversation, documentWith, message, openPage, settled, startRig, type Rig } from './harness.ts';

let rig: Rig;
before(async () => (rig = await startRig()));
after(() => rig.close());

const many = (settings: object = {}) =>
  documentWith(
    Array.from({ length: 30 }, (_, i) => conversation(`Topic ${i + 1}`, 1000 - i, [message('user', `q${i}`)])),
    settings,
  );

/** The computed value of `property` on the element matched by `selector`, with its `name` animation held at each
 * of `times` (ms); the animation is left paused. */
function sampleAnimation(page: Page, selector: string, name: string, property: string, times: number[]) {
  return page.evaluate(
    ({ selector, name, property, times }) => {
      const element = document.querySelector(selector)!;
      const animation = element.getAnimations().find((a) => (a as CSSAnimation).animationName === name)!;
      animation.pause();
      return times.map((t) => {
        animation.currentTime = t;
        return getComputedStyle(element).getPropertyValue(property);
      });
    },
    { selector, name, property, times },
  );
}

/** The play state of each animation on the element, or [] when it has none. */
const playStates = (page: Page, selector: string) =>
  page
    .locator(selector)
    .first()
    .evaluate((e) => e.getAnimations().map((a) => a.playState));

const matrix = (value: string) => (value === 'none' ? [1, 0, 0, 1, 0, 0] : value.slice(7, -1).split(',').map(Number));
const changes = (values: string[]) => values.filter((v, i) => i > 0 && v !== values[i - 1]).length;

describe('idle motion', () => {
  it('breathing and blinking are a few held frames per cycle that keep the eased poses', async () => {
    const { page, context } = await openPage(rig, { host: { replies: { load_state: many() } } });
    const every10ms = (period: number) => Array.from({ length: period / 10 }, (_, i) => i * 10);

    const breathe = await sampleAnimation(page, '.brand .body', 'breathe', 'transform', every10ms(4000));
    // One frame every third of a second at most, and still moving.
    assert.ok(changes(breathe) <= 12 && changes(breathe) >= 8, `frames per cycle: ${changes(breathe)}`);
    const lift = breathe.map((v) => -matrix(v)[5]);
    const peak = matrix(breathe[200]);
    assert.deepEqual(
      peak.map((x) => Math.round(x * 1000) / 1000),
      [0.992, 0, 0, 1.012, 0, -0.043],
    );
    assert.equal(matrix(breathe[0])[5], 0);
    // ease-in-out: halfway up at a quarter of the cycle, slow near rest and the peak, rising then falling.
    assert.ok(Math.abs(lift[100] - 0.0215) < 0.001, `lift at 1 s: ${lift[100]}`);
    assert.ok(lift[30] < 0.01 && lift[170] > 0.033, `eased ends: ${lift[30]}, ${lift[170]}`);
    for (let i = 1; i <= 200; i++) assert.ok(lift[i] >= lift[i - 1], `rising at ${i * 10} ms`);
    for (let i = 201; i < 400; i++) assert.ok(lift[i] <= lift[i - 1], `falling at ${i * 10} ms`);

    const blink = await sampleAnimation(page, '.brand .eyes', 'blink', 'opacity', every10ms(5300));
    assert.deepEqual([...new Set(blink)].map(Number).sort(), [0.1, 0.4, 0.7, 1]);
    assert.equal(changes(blink), 6);
    assert.equal(blink[Math.round((5300 * 0.45) / 10)], '0.1');
    assert.equal(blink.slice(0, 227).every((v) => v === '1') && blink.slice(250).every((v) => v === '1'), true);
    await context.close();
  });

  it('waits while the page is hidden and while a mascot is scrolled out of its list, and resumes after', async () => {
    const { page, context } = await openPage(rig, { host: { replies: { load_state: many() } } });
    await page.click('[data-action="history"]');
    await settled(page);
    assert.deepEqual(await playStates(page, '.brand .body'), ['running']);

    const setHidden = (hidden: boolean) =>
      page.evaluate((hidden) => {
        Object.defineProperty(document, 'visibilityState', {
          configurable: true,
          get: () => (hidden ? 'hidden' : 'visible'),
        });
        document.dispatchEvent(new Event('visibilitychange'));
      }, hidden);
    await setHidden(true);
    assert.deepEqual(await playStates(page, '.brand .body'), ['paused']);
    assert.deepEqual(await playStates(page, '.brand .eyes'), ['paused']);
    await setHidden(false);
    assert.deepEqual(await playStates(page, '.brand .body'), ['running']);

    const first = '.history-row:first-child .mascot .body';
    const last = '.history-row:last-child .mascot .body';
    await page.waitForFunction((s) => document.querySelector(s)!.getAnimations()[0]?.playState === 'paused', last);
    assert.deepEqual(await playStates(page, first), ['running']);
    // A render patches the rows again and must not wake the hidden ones.
    await page.click('[data-action="freeze"]');
    assert.deepEqual(await playStates(page, last), ['paused']);
    await page.locator('.history-row:last-child').evaluate((e) => e.scrollIntoView());
    await page.waitForFunction((s) => document.querySelector(s)!.getAnimations()[0]?.playState === 'running', last);
    await page.waitForFunction((s) => document.querySelector(s)!.getAnimations()[0]?.playState === 'paused', first);
    await context.close();
  });

  it('with reduced motion, by setting or by system preference, the mascots have no animation at all', async () => {
    for (const [label, options] of [
      ['setting', { host: { replies: { load_state: many({ reduceMotion: true }) } } }],
      ['system', { host: { replies: { load_state: many() } }, reducedMotion: true }],
    ] as const) {
      const { page, context } = await openPage(rig, options);
      assert.deepEqual(await playStates(page, '.brand .body'), [], label);
      assert.deepEqual(await playStates(page, '.recent .mascot .eyes'), [], label);
      await page.click('[data-action="collapse"]');
      await page.locator('#lumen-shell.compact').waitFor();
      assert.deepEqual(await playStates(page, '#lumen-shell.compact > .mascot .body'), [], label);
      await context.close();
    }
  });
});

describe('reply formatting after the first frame', () => {
  it('the formatting libraries load after the home view is drawn, and a reply with maths renders once they are in', async () => {
    const reply = 'The **area** is $\\pi r^2$.';
    const doc = documentWith([conversation('maths', 1, [message('user', 'area?'), message('assistant', reply)])]);
    // Hold the libraries' chunk until the reply has been shown without them.
    let releaseChunk = () => {};
    const held = new Promise<void>((resolve) => (releaseChunk = resolve));
    const scripts: string[] = [];
    const { page, context } = await openPage(rig, {
      host: { replies: { load_state: doc } },
      waitForRich: false,
      beforeLoad: async (page) => {
        await page.route('**/assets/*.js', async (route) => {
          const response = await route.fetch();
          const body = await response.text();
          scripts.push(route.request().url());
          if (body.includes('katex')) await held;
          await route.fulfill({ response, body });
        });
      },
    });
    await page.click('[data-action="chat"]');
    const bubble = page.locator('.message.assistant .bubble');
    await bubble.waitFor();
    assert.equal(await bubble.textContent(), reply);
    assert.equal(await bubble.locator('strong, .katex').count(), 0);

    releaseChunk();
    await bubble.locator('.katex').waitFor();
    assert.equal(await bubble.locator('strong').textContent(), 'area');
    const marks = await page.evaluate(() =>
      ['lumen-home-drawn', 'lumen-rich-ready'].map((name) => performance.getEntriesByName(name)[0]?.startTime ?? -1),
    );
    assert.ok(marks[0] >= 0 && marks[1] > marks[0], `home drawn, then the libraries: ${marks}`);
    // The first frame's script holds none of them: each library's own messages are only in the chunk fetched later.
    const entry = await page.evaluate(() => document.querySelector('script[type="module"]')!.getAttribute('src'));
    const entryText = await (await page.request.get(new URL(entry!, page.url()).href)).text();
    for (const text of ['KaTeX parse error', 'marked(): input', 'ALLOWED_TAGS']) {
      assert.equal(entryText.includes(text), false, text);
    }
    assert.ok(scripts.length >= 2, `scripts: ${scripts.join(', ')}`);
    await context.close();
  });
});
