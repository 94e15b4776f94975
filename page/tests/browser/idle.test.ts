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

/** Puts the page on a clock that moves only when the test says, once the timer the page set on the real one has
 * fired (the idle clock wakes at least every 0.34 s). */
async function installClock(page: Page) {
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 60_000);
  await page.waitForTimeout(500);
}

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

  it('the idle clock moves every idle motion to its next held frame as it comes, and the engine has none running', async () => {
    const { page, context } = await openPage(rig, {
      host: { replies: { load_state: many() } },
    });
    await installClock(page);
    // The key frames' own poses, one from within each frame, in order.
    const frames = await sampleAnimation(
      page,
      '.brand .body',
      'breathe',
      'transform',
      Array.from({ length: 12 }, (_, i) => (i * 4000) / 12 + 100),
    );
    // Rising, then falling through the same poses.
    assert.equal(new Set(frames).size, 7);
    await page.clock.runFor(1000);
    for (const selector of ['.brand .body', '.brand .eyes', '.recent-grid .recent:nth-child(3) .body']) {
      assert.deepEqual(await playStates(page, selector), ['paused'], selector);
    }

    // A full blink and more than a full breath, sampled every 15 ms of the page's clock.
    const seen: { brand: string; third: string; eyes: string }[] = [];
    for (let i = 0; i < 370; i++) {
      await page.clock.runFor(15);
      seen.push(
        await page.evaluate(() => {
          const value = (s: string, p: string) => getComputedStyle(document.querySelector(s)!).getPropertyValue(p);
          return {
            brand: value('.brand .body', 'transform'),
            third: value('.recent-grid .recent:nth-child(3) .body', 'transform'),
            eyes: value('.brand .eyes', 'opacity'),
          };
        }),
      );
    }
    const runs = (values: string[]) =>
      values.reduce<{ value: string; length: number }[]>((all, value) => {
        if (all.at(-1)?.value === value) all.at(-1)!.length++;
        else all.push({ value, length: 1 });
        return all;
      }, []);

    // Breathing: the key frames in their order, each held a twelfth of 4 s (22 or 23 samples).
    const breaths = runs(seen.map((s) => s.brand));
    const first = frames.findIndex((_, f) => breaths.every((run, i) => run.value === frames[(f + i) % 12]));
    assert.ok(first >= 0, `the key frames in order: ${breaths.map((run) => run.value).join(' | ')}`);
    for (const run of breaths.slice(1, -1)) assert.ok(run.length === 22 || run.length === 23, `held ${run.length}`);
    // The third slot runs 2 s ahead of the brand: six frames.
    let sample = 0;
    breaths.forEach((run, i) => {
      for (let k = 0; k < run.length; k++, sample++) {
        assert.equal(seen[sample].third, frames[(first + i + 6) % 12], `sample ${sample}`);
      }
    });

    // Blinking: closing in three steps of 35 ms and opening in three, once in 5.3 s.
    const blink = runs(seen.map((s) => s.eyes));
    const closing = blink.findIndex((run, i) => run.value === '0.7' && blink[i - 1]?.value === '1');
    assert.deepEqual(
      blink.slice(closing - 1, closing + 6).map((run) => run.value),
      ['1', '0.7', '0.4', '0.1', '0.4', '0.7', '1'],
    );
    for (const run of blink.slice(closing, closing + 5)) assert.ok(run.length === 2 || run.length === 3);
    await context.close();
  });

  it('the clock waits while the page is hidden and passes over mascots scrolled out of their list', async () => {
    const { page, context } = await openPage(rig, {
      host: { replies: { load_state: many() } },
    });
    await page.click('[data-action="history"]');
    await settled(page);
    const last = '.history-row:last-child .mascot .body';
    const first = '.history-row:first-child .mascot .body';
    const offscreen = (selector: string) =>
      page.evaluate((s) => Boolean(document.querySelector(s)!.closest('.offscreen')), selector);
    await page.waitForFunction((s) => document.querySelector(s)!.closest('.offscreen'), last);
    await installClock(page);
    const clockAt = (selector: string) =>
      page
        .locator(selector)
        .first()
        .evaluate((e) => Number(e.getAnimations()[0].currentTime));

    const setHidden = (hidden: boolean) =>
      page.evaluate((hidden) => {
        Object.defineProperty(document, 'visibilityState', {
          configurable: true,
          get: () => (hidden ? 'hidden' : 'visible'),
        });
        document.dispatchEvent(new Event('visibilitychange'));
      }, hidden);
    await page.clock.runFor(500);
    await setHidden(true);
    const shown = await clockAt('.brand .body');
    await page.clock.runFor(3000);
    assert.equal(await clockAt('.brand .body'), shown, 'no frame while hidden');
    await setHidden(false);
    // It carries on from where it stood: the hidden time is not skipped.
    const held = await clockAt('.brand .body');
    assert.ok(held >= shown && held < shown + 340, `held at ${held} ms, last shown ${shown} ms`);
    await page.clock.runFor(1000);
    const resumed = (await clockAt('.brand .body')) - held;
    assert.ok(resumed > 600 && resumed <= 1001, `moved on by ${resumed} ms`);

    // The last row is out of view: its clock stays while the first row's moves, and a render keeps it so.
    const lastAt = await clockAt(last);
    const firstAt = await clockAt(first);
    await page.click('[data-action="freeze"]');
    await page.clock.runFor(1000);
    assert.equal(await clockAt(last), lastAt);
    assert.ok((await clockAt(first)) > firstAt);
    await page.locator('.history-row:last-child').evaluate((e) => e.scrollIntoView());
    for (let i = 0; i < 100 && (await offscreen(last)); i++) await page.waitForTimeout(50);
    assert.equal(await offscreen(last), false);
    await page.clock.runFor(10);
    assert.equal(await clockAt(last), await clockAt('.brand .body'), 'back in view, it joins the clock');
    await context.close();
  });

  it('with reduced motion, by setting or by system preference, the mascots have no animation at all', async () => {
    for (const [label, options] of [
      ['setting', { host: { replies: { load_state: many({ reduceMotion: true }) } } }],
      ['system', { host: { replies: { load_state: many() } }, reducedMotion: true }],
    ] as const) {
      const { page, context } = await openPage(rig, {
        ...options,
      });
      await installClock(page);
      assert.deepEqual(await playStates(page, '.brand .body'), [], label);
      assert.deepEqual(await playStates(page, '.recent .mascot .eyes'), [], label);
      await page.click('[data-action="collapse"]');
      await page.locator('#lumen-shell.compact').waitFor();
      assert.deepEqual(await playStates(page, '#lumen-shell.compact > .mascot .body'), [], label);
      // Nor does the idle clock pose them by other means.
      await page.clock.runFor(5300);
      const poses = await page.evaluate(() =>
        [...document.querySelectorAll('.mascot .body, .mascot .eyes')].map((e) => {
          const style = getComputedStyle(e);
          return `${style.transform} ${style.opacity}`;
        }),
      );
      assert.deepEqual([...new Set(poses)], ['none 1'], label);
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
          if (body.includes('KaTeX parse error')) await held;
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
