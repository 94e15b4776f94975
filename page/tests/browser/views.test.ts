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
