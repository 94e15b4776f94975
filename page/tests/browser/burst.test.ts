// A provider that sends a long reply as fast as it can: the page converts what arrives a frame's share at a time, so
// it keeps answering (Stop included), and the reply ends exactly as if it had been converted at once.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import type { Page } from 'playwright-core';
import { calls, conversation, documentWith, emit, openPage, settled, startRig, type Rig } from './harness.ts';
import { withoutDrawState } from './fixtures.ts';

let rig: Rig;
before(async () => {
  rig = await startRig();
});
after(async () => {
  await rig.close();
});

const settings = { models: { openai: 'gpt-test' } };

// About 120 KB: headings, prose with maths, lists and code, far more than a frame converts.
const REPLY = Array.from(
  { length: 400 },
  (_, k) =>
    `## Part ${k}\n\nThe rate at step ${k} is $r_{${k}} = \\frac{${k}}{2}$, so we compare it with the last one.\n\n` +
    `- a point about ${k}\n- another with \`code ${k}\`\n\n$$x_{${k}}^2 + 1$$\n`,
).join('\n');

async function startReply() {
  const doc = documentWith([conversation('Burst', 1)], settings);
  const opened = await openPage(rig, { host: { replies: { load_state: doc } } });
  await opened.page.click('[data-action="chat"]');
  await opened.page.fill('#draft', 'Everything at once, please');
  await opened.page.keyboard.press('Enter');
  await opened.page.locator('.busy-indicator').waitFor();
  const [generate] = await calls(opened.page, 'generate');
  return { ...opened, requestId: generate.args.id as string };
}

/** Records, every frame from now until the reply's bubble is whole, how many of its blocks are on screen. */
const recordFrames = (page: Page) =>
  page.evaluate(() => {
    const counts: number[] = [];
    (window as any).__counts = counts;
    const tick = () => {
      const bubble = [...document.querySelectorAll('.message.assistant .bubble')].at(-1);
      counts.push(bubble ? bubble.querySelectorAll('.segment').length : 0);
      if (!bubble || bubble.classList.contains('streaming')) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });

describe('a long reply that arrives at once', () => {
  it('is converted over many frames while the page answers, and ends as the reply converted at once', async () => {
    const { page, context, requestId } = await startReply();
    await recordFrames(page);
    await emit(page, 'generation-delta', { id: requestId, text: REPLY });
    await page.evaluate((id) => (window as any).__host.finish(id), requestId);
    // The page answers meanwhile: the draft takes typing.
    await page.fill('#draft', 'next question');
    assert.equal(await page.inputValue('#draft'), 'next question');
    await page.locator('.message.assistant .bubble:not(.streaming)').waitFor({ timeout: 60_000 });
    // Converted at once, the reply's 1,600 blocks would all appear in one frame; here they come a few at a time.
    const counts: number[] = await page.evaluate(() => (window as any).__counts);
    const total = counts.at(-1)!;
    const growing = counts.filter((n, i) => i > 0 && n > counts[i - 1]).length;
    assert.ok(total >= 1600, `${total} blocks`);
    assert.ok(growing >= 10, `the blocks appeared in ${growing} frames: ${counts.join(',')}`);
    assert.ok(
      counts.every((n, i) => i === 0 || n - counts[i - 1] < total / 4),
      'no frame adds a quarter of the reply',
    );

    const streamed = withoutDrawState(await page.locator('.message.assistant .bubble').last().innerHTML());
    const saved = (await calls(page, 'save_state')).at(-1)!.args.state;
    assert.equal(saved.conversations[0].messages.at(-1).text, REPLY);
    await context.close();

    const reopened = await openPage(rig, { host: { replies: { load_state: saved } } });
    await reopened.page.click('[data-action="chat"]');
    await reopened.page.locator('.message.assistant .bubble:not(.streaming)').waitFor({ timeout: 60_000 });
    const whole = withoutDrawState(await reopened.page.locator('.message.assistant .bubble').last().innerHTML());
    assert.ok(whole.includes('katex-display') && whole.includes('<li>'), 'a real conversion');
    assert.equal(streamed, whole);
    await reopened.context.close();
  });

  it("converts no more than a frame's share when deltas come faster than the frames", async () => {
    const { page, context, requestId } = await startReply();
    // 8,000 characters a frame, about 190 blocks: each frame adds only the share a frame affords, a few kilobytes,
    // and the rest waits, rather than every frame converting and laying out all that arrived since the last.
    const counts: number[] = await page.evaluate(
      ([id, reply]) =>
        new Promise((resolve) => {
          const host = (window as any).__host;
          const counts: number[] = [];
          let sent = 0;
          const tick = () => {
            const bubble = [...document.querySelectorAll('.message.assistant .bubble')].at(-1);
            counts.push(bubble ? bubble.querySelectorAll('.segment').length : 0);
            if (sent < reply.length) {
              host.emit('generation-delta', { id, text: reply.slice(sent, sent + 8000) });
              sent += 8000;
            }
            // All the blocks and the one still open.
            if (sent >= reply.length && counts.at(-1)! >= 1600) resolve(counts);
            else requestAnimationFrame(tick);
          };
          requestAnimationFrame(tick);
        }),
      [requestId, REPLY] as const,
    );
    const added = counts.map((n, i) => (i ? n - counts[i - 1] : 0));
    assert.ok(Math.max(...added) <= 120, `blocks added per frame: ${added.filter((n) => n).join(',')}`);
    assert.deepEqual((page as any).pageErrors, []);
    await context.close();
  });

  it('can be stopped while it is being converted, keeping all the text that arrived', async () => {
    const { page, context, requestId } = await startReply();
    await page.evaluate(() => {
      const host = (window as any).lumenHost;
      const invoke = host.invoke.bind(host);
      host.invoke = (name: string, args: unknown) => {
        if (name === 'stop') {
          const bubble = [...document.querySelectorAll('.message.assistant .bubble')].at(-1);
          (window as any).__blocksAtStop = bubble?.querySelectorAll('.segment').length;
        }
        return invoke(name, args);
      };
    });
    // The click goes where a person's would, at once, without waiting for the page to say the button is ready.
    await settled(page);
    const stop = (await page.locator('button.send[aria-label="Stop response"]').boundingBox())!;
    await emit(page, 'generation-delta', { id: requestId, text: REPLY });
    await page.mouse.click(stop.x + stop.width / 2, stop.y + stop.height / 2);
    await page.waitForFunction(() => (window as any).__host.calls.some((c: any) => c.name === 'stop'));
    assert.equal((await calls(page, 'stop')).length, 1);
    // The click was answered while the reply was still being converted, not after a conversion of all of it.
    const atStop: number = await page.evaluate(() => (window as any).__blocksAtStop);
    assert.ok(atStop < 1600, `${atStop} blocks on screen when Stop was handled`);
    await page.getByText('Response stopped', { exact: true }).first().waitFor();
    await page.locator('.message.assistant .bubble:not(.streaming)').waitFor({ timeout: 60_000 });
    await page.locator('#lumen-shell:not(.busy)').waitFor();
    await page.waitForFunction(
      (reply) =>
        (window as any).__host.calls
          .filter((c: any) => c.name === 'save_state')
          .some((c: any) => c.args.state.conversations[0].messages.at(-1).text === reply),
      REPLY,
    );
    assert.deepEqual((page as any).pageErrors, []);
    await context.close();
  });
});
