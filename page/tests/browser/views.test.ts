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
  message,
  openPage,
  settled,
  startRig,
  type Rig,
} from './harness.ts';

let rig: Rig;
before(async () => (rig = await startRig()));
after(() => rig.close());

const REPLY = [
  '## Solving a quadratic',
  '',
  'For $ax^2 + bx + c = 0$ the roots are',
  '',
  '$$x = \\frac{-b \\pm \\sqrt{b^2 - 4ac}}{2a}$$',
  '',
  '1. Compute the **discriminant** \\(\\Delta = b^2 - 4ac\\).',
  '2. If $\\Delta < 0$ there are no real roots.',
  '',
  '```python',
  'import math',
  'def roots(a, b, c):',
  '    d = math.sqrt(b*b - 4*a*c)  # $not maths$',
  '    return (-b + d) / (2*a), (-b - d) / (2*a)',
  '```',
  '',
  '> Check your answer by substituting it back.',
].join('\n');

export function studyDocument() {
  const chat = conversation('Quadratic equations', 3000, [
    message('user', 'What does the discriminant tell me?'),
    message('assistant', 'Whether the roots are real: $\\Delta \\ge 0$ means real roots.'),
    message('user', 'How do I solve x^2 - 5x + 6 = 0?'),
    message('assistant', REPLY),
  ]);
  return documentWith(
    [
      chat,
      conversation('Photosynthesis notes', 2000, [message('user', 'Summarise the light reactions')]),
      conversation('French essay', 1000, [], { draft: 'Mon été' }),
    ],
    {},
    chat.id,
  );
}

async function axe(page: Page, label: string): Promise<void> {
  await page.evaluate(axeSource());
  const violations: { id: string; impact: string; nodes: unknown[] }[] = await page.evaluate(async () => {
    const result = await (window as any).axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v: any) => ({
      id: v.id,
      impact: v.impact,
      nodes: v.nodes.map((n: any) => n.target),
    }));
  });
  const serious = violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  assert.deepEqual(serious, [], `${label}: ${JSON.stringify(serious)}`);
}

describe('views, accessibility and screenshots', () => {
  it('home, chat, history, compact and the small modals pass axe; screenshots are kept', async () => {
    const { page, context } = await openPage(rig, { host: { replies: { load_state: studyDocument() } } });
    await settled(page);
    await axe(page, 'home');
    await page.screenshot({ path: join(ARTIFACTS, 'home.png') });

    await page.click('[data-action="chat"]');
    await page.locator('.katex-display').waitFor();
    await settled(page);
    await axe(page, 'chat');
    await page.screenshot({ path: join(ARTIFACTS, 'chat.png') });

    await page.click('[data-action="home"].icon');
    await page.click('.action[data-action="history"]');
    await settled(page);
    await axe(page, 'history');
    await page.screenshot({ path: join(ARTIFACTS, 'history.png') });

    for (const [open, label] of [
      ['.history-row >> nth=0 >> [data-action^="rename:"]', 'rename'],
      ['.history-row >> nth=0 >> [data-action^="delete:"]', 'delete'],
    ] as const) {
      await page.click(open);
      await page.locator('.modal-shell').waitFor();
      await axe(page, label);
      await page.keyboard.press('Escape');
      await page.locator('.history').waitFor();
    }
    await page.click('.history-row', { button: 'right' });
    await page.locator('.modal-shell h2', { hasText: 'Lumen' }).waitFor();
    await axe(page, 'menu');
    await page.keyboard.press('Escape');

    await page.click('[data-action="collapse"]');
    await page.locator('#lumen-shell.compact').waitFor();
    await settled(page);
    await axe(page, 'compact');
    await page.screenshot({ path: join(ARTIFACTS, 'compact.png') });
    assert.deepEqual((page as any).pageErrors, []);
    await context.close();
  });
});

describe('the views in detail', () => {
  it('offers Copy only once a reply has text', async () => {
    const { page, context } = await openPage(rig, {
      host: { replies: { load_state: { ...studyDocument(), settings: { models: { openai: 'gpt-test' } } } } },
    });
    await page.click('header [data-action="chat"]');
    await page.fill('#draft', 'And for x^2 + 1 = 0?');
    await page.keyboard.press('Enter');
    await page.locator('.busy-indicator', { hasText: 'Lumen is thinking…' }).waitFor();
    const waiting = page.locator('.message.assistant').last();
    assert.equal(await waiting.locator('[data-action^="copy:"]').count(), 0, 'nothing to copy yet');
    const generate = (await calls(page, 'generate')).at(-1)!;
    await page.evaluate(
      (id) => (window as any).__host.emit('generation-delta', { id, text: 'No real roots.' }),
      generate.args.id,
    );
    await waiting.locator('[data-action^="copy:"]').waitFor();
    await context.close();
  });

  it('gives "Restore previous clipboard" a line of its own and primary buttons a darker blue under the pointer', async () => {
    const { page, context } = await openPage(rig, {
      host: { replies: { load_state: studyDocument() } },
      reducedMotion: true,
    });
    // What of each control or section shows (scrolled panels clip their content) must not lie under the link.
    const overlaps = () =>
      page.evaluate(() => {
        const visible = (element: Element) => {
          let { left, top, right, bottom } = element.getBoundingClientRect();
          for (let box = element.parentElement; box; box = box.parentElement) {
            if (getComputedStyle(box).overflowY === 'visible') continue;
            const clip = box.getBoundingClientRect();
            [left, top, right, bottom] = [
              Math.max(left, clip.left),
              Math.max(top, clip.top),
              Math.min(right, clip.right),
              Math.min(bottom, clip.bottom),
            ];
          }
          return { left, top, right, bottom };
        };
        const link = visible(document.querySelector('[data-action="restore-clipboard"]')!);
        const surface = document.querySelector('.surface')!.getBoundingClientRect();
        const hit = [
          ...document.querySelectorAll('#lumen-shell :is(button, input, textarea, select, .queue-strip, .section)'),
        ]
          .filter((e) => e.getAttribute('data-action') !== 'restore-clipboard')
          .filter((e) => {
            const r = visible(e);
            return r.left < link.right && r.right > link.left && r.top < link.bottom && r.bottom > link.top;
          })
          .map((e) => e.getAttribute('aria-label') ?? e.textContent?.trim().slice(0, 40));
        return { hit, inside: link.bottom <= surface.bottom && link.top >= surface.top };
      });
    await page.click('[data-action="chat"]');
    await page.evaluate(() =>
      (window as any).__host.emit('queue-sent', { canRestore: true, session: 'none', itemId: 'none' }),
    );
    await page.locator('[data-action="restore-clipboard"]').waitFor();
    await settled(page);
    assert.deepEqual(await overlaps(), { hit: [], inside: true }, 'chat');
    await page.keyboard.press('Control+,');
    await page.locator('.modal-shell').waitFor();
    await settled(page);
    assert.deepEqual(await overlaps(), { hit: [], inside: true }, 'settings');

    await page.keyboard.press('Escape');
    await page.click('header [data-action="home"]');
    await page.click('.action[data-action="history"]');
    await page.click('.history-row >> nth=0 >> [data-action^="rename:"]');
    const save = page.locator('[data-action="save-rename"]');
    const colour = () => save.evaluate((e) => getComputedStyle(e).backgroundColor);
    const resting = await colour();
    await save.hover();
    const hovered = await colour();
    const [r, g, b] = hovered.match(/\d+/g)!.map(Number);
    const [, , restingBlue] = resting.match(/\d+/g)!.map(Number);
    assert.ok(b - Math.max(r, g) > 60 && b < restingBlue, `under the pointer ${hovered}, at rest ${resting}`);
    await context.close();
  });
});

describe('tooltips', () => {
  it('draws a button’s tooltip in the page, leaves the engine none, and takes it away with the button', async () => {
    const doc = { ...studyDocument(), settings: { models: { openai: 'gpt-test' } } };
    const { page, context } = await openPage(rig, { host: { replies: { load_state: doc } } });
    await settled(page);
    const settingsButton = page.locator('header [data-action="settings"]');
    await settingsButton.hover();
    await page.locator('.tip', { hasText: 'Settings' }).waitFor();
    assert.equal(await settingsButton.getAttribute('title'), null, 'the engine finds no title to show');
    await page.keyboard.press('Control+,');
    await page.locator('.modal-shell').waitFor();
    await page.locator('.tip').waitFor({ state: 'hidden' });

    // A button that changes under a still pointer (Send becoming Stop) loses the tooltip of what it was.
    await page.keyboard.press('Escape');
    await page.click('header [data-action="chat"]');
    await page.fill('#draft', 'Why?');
    const send = page.locator('.composer .send');
    await send.hover();
    await page.locator('.tip', { hasText: 'Send message' }).waitFor();
    await page.keyboard.press('Enter');
    await page.locator('.composer .send[aria-label="Stop response"]').waitFor();
    await page.locator('.tip').waitFor({ state: 'hidden' });
    await context.close();
  });
});
