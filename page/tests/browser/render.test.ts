import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import type { Page } from 'playwright-core';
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
import { finish, idle, MODEL, nextFrame, withoutDrawState } from './fixtures.ts';

let rig: Rig;
before(async () => (rig = await startRig()));
after(() => rig.close());

const XSS_PAYLOADS = [
  '<img src=x onerror="window.__pwned=1">',
  '<script>window.__pwned=1</script>',
  '<svg><g onload="window.__pwned=1"></g></svg>',
  '<details open ontoggle="window.__pwned=1">x</details>',
  '<iframe src="javascript:window.__pwned=1"></iframe>',
  '[click me](javascript:window.__pwned=1)',
  '<a href="javascript:window.__pwned=1">link</a>',
  '<form action="/x"><input name="a" value="form-field"><button formaction="javascript:window.__pwned=1">go</button></form>',
  '<div style="position:fixed;inset:0;background:red" id="cover">covered</div>',
  '<style>body{display:none}</style>',
  '<math><mtext><table><mglyph><style><img src=x onerror="window.__pwned=1">',
  '<noscript><p title="</noscript><img src=x onerror=window.__pwned=1>">',
  '$\\href{javascript:window.__pwned=1}{tex link}$',
  '$\\htmlStyle{position:fixed}{x}$ and $\\includegraphics{x.png}$',
  '![image](https://example.invalid/tracker.png)',
];

describe('message HTML', () => {
  it('leaves every XSS payload inert: no images, forms, inputs, styles, handlers or script links', async () => {
    const reply = XSS_PAYLOADS.join('\n\n');
    const doc = documentWith([conversation('xss', 1, [message('user', 'go'), message('assistant', reply)])]);
    const { page, context } = await openPage(rig, { host: { replies: { load_state: doc } } });
    await page.click('[data-action="chat"]');
    await page.locator('.message.assistant .bubble').waitFor();
    await page.waitForTimeout(300);
    const report = await page.evaluate(() => {
      const bubble = document.querySelector('.message.assistant .bubble')!;
      const all = [...bubble.querySelectorAll('*')];
      return {
        pwned: (window as any).__pwned ?? null,
        forbidden: all.filter((e) => /^(img|input|form|style|script|iframe)$/i.test(e.tagName)).map((e) => e.tagName),
        handlers: all.flatMap((e) => [...e.attributes].filter((a) => /^on/i.test(a.name)).map((a) => a.name)),
        scriptLinks: all
          .flatMap((e) => ['href', 'src', 'action', 'formaction', 'xlink:href'].map((n) => e.getAttribute(n) ?? ''))
          .filter((v) => /javascript:/i.test(v)),
        coverStyle: bubble.querySelector('#cover, [id$="cover"]')?.getAttribute('style') ?? null,
        coverText: bubble.textContent!.includes('covered'),
        bodyShown: getComputedStyle(document.body).display !== 'none',
      };
    });
    assert.deepEqual(report, {
      pwned: null,
      forbidden: [],
      handlers: [],
      scriptLinks: [],
      coverStyle: null,
      coverText: true,
      bodyShown: true,
    });
    await context.close();
  });

  it('typesets inline and display maths with all four delimiters, leaves code alone and shows a bad formula in place', async () => {
    const reply = [
      'Inline $a^2+b^2=c^2$ and \\(e^{i\\pi}+1=0\\) here.',
      '',
      '$$\\int_0^1 x\\,dx = \\tfrac12$$',
      '',
      '\\[\\begin{pmatrix}a & b\\\\ c & d\\end{pmatrix}\\]',
      '',
      'Broken $\\frac{1}$ then **still bold** after it.',
      '',
      'Code `$not maths$` stays.',
    ].join('\n');
    const user = 'I paid $5 and <b>$6</b> for it';
    const doc = documentWith([conversation('maths', 1, [message('user', user), message('assistant', reply)])]);
    const { page, context } = await openPage(rig, { host: { replies: { load_state: doc } } });
    await page.click('[data-action="chat"]');
    await page.locator('.katex-display').first().waitFor();
    const shape = await page.evaluate(() => {
      const bubble = document.querySelector('.message.assistant .bubble')!;
      const inline = [...bubble.querySelectorAll('.katex')].filter((k) => !k.closest('.katex-display'));
      return {
        inline: inline.length,
        display: bubble.querySelectorAll('.katex-display').length,
        matrixRows: bubble.querySelectorAll('.katex-display .mtable .vlist-t')[0] ? true : false,
        error: bubble.querySelector('.katex-error')?.textContent ?? null,
        bold: bubble.querySelector('strong')?.textContent ?? null,
        code: bubble.querySelector('code')?.textContent ?? null,
        user: document.querySelector('.message.user .bubble')!.textContent,
        userMarkup: document.querySelector('.message.user .bubble')!.children.length,
      };
    });
    assert.equal(shape.inline, 2);
    assert.equal(shape.display, 2);
    assert.equal(shape.matrixRows, true, 'the matrix keeps its \\\\ row break');
    assert.equal(shape.error, '\\frac{1}');
    assert.equal(shape.bold, 'still bold');
    assert.equal(shape.code, '$not maths$');
    assert.equal(shape.user, user, 'user text shows literally');
    assert.equal(shape.userMarkup, 0);
    await context.close();
  });
});

describe('maths delimiters', () => {
  // [reply, the formulas typeset in it in order, display ones marked with a leading "D:"]
  const CASES: readonly (readonly [string, string[]])[] = [
    ['The price is $5 and $10 for two.', []],
    ['Between $3 and $4.50, or $ x $ with spaces.', []],
    ['A closing dollar before a digit: $x$5 stays text.', []],
    ['Inline $x^2$ and $y$, then $a+b$.', ['x^2', 'y', 'a+b']],
    ['Pay $5 for $n$ items.', ['n']],
    ['Escaped \\$5 and $$5 + 5$$ display.', ['D:5 + 5']],
    ['\\(5\\) and \\[ 6 \\] unchanged.', ['5', 'D: 6 ']],
  ];

  it('treats single dollars as maths only by the Markdown tools\u2019 rule; other delimiters are unchanged', async () => {
    const messages = CASES.flatMap(([text]) => [message('user', 'q'), message('assistant', text)]);
    const doc = documentWith([conversation('dollars', 1, messages)]);
    const { page, context } = await openPage(rig, { host: { replies: { load_state: doc } } });
    await page.click('[data-action="chat"]');
    await page
      .locator('.message.assistant')
      .nth(CASES.length - 1)
      .waitFor();
    const found = await page.evaluate(() =>
      [...document.querySelectorAll('.message.assistant .bubble')].map((bubble) =>
        [...bubble.querySelectorAll('.katex')].map(
          (k) =>
            (k.closest('.katex-display') ? 'D:' : '') +
            (k.querySelector('annotation[encoding="application/x-tex"]')?.textContent ?? '?'),
        ),
      ),
    );
    assert.deepEqual(
      found,
      CASES.map(([, formulas]) => formulas),
    );
    const first = await page.locator('.message.assistant .bubble').first().textContent();
    assert.equal(first!.trim(), 'The price is $5 and $10 for two.');
    await context.close();
  });
});

describe('streaming and the render cycle', () => {
  const settings = MODEL;
  // Deltas are shown on the next frame; a frame asked for after the emit runs after the page's own.

  async function startReply(history: unknown[] = []) {
    const doc = documentWith([conversation('Streaming', 1, history)], settings);
    const opened = await openPage(rig, { host: { replies: { load_state: doc } } });
    const { page } = opened;
    await page.click('[data-action="chat"]');
    await page.fill('#draft', 'Explain limits');
    await page.keyboard.press('Enter');
    await page.locator('.busy-indicator').waitFor();
    const [generate] = await calls(page, 'generate');
    return { ...opened, requestId: generate.args.id as string, generate };
  }

  /** Streams `reply` in 700-character pieces, a frame after each, and finishes it. */
  async function streamedWhole(reply: string) {
    const opened = await startReply();
    const { page, requestId } = opened;
    for (let at = 0; at < reply.length; at += 700) {
      await emit(page, 'generation-delta', { id: requestId, text: reply.slice(at, at + 700) });
      await nextFrame(page);
    }
    await finish(page, requestId);
    await idle(page);
    return opened;
  }

  it('streams deltas into the reply, ignores other ids, patches only the changed message and saves the text', async () => {
    const history = Array.from({ length: 6 }, (_, i) =>
      message(i % 2 ? 'assistant' : 'user', `Earlier message ${i} $x_${i}$`),
    );
    const { page, context, requestId, generate } = await startReply(history);
    assert.equal(generate.args.model, 'gpt-test');
    assert.equal(generate.args.messages.length, 7);
    await page.evaluate(() => {
      (document.querySelector('.message .bubble') as any).__mark = 'kept';
    });
    await emit(page, 'generation-delta', { id: 'someone-else', text: 'IGNORED' });
    for (const text of ['The limit ', 'of $1/x$ ', 'as x grows is **0**.']) {
      await emit(page, 'generation-delta', { id: requestId, text });
    }
    const reply = page.locator('.message.assistant').last();
    await reply.locator('strong').waitFor();
    assert.equal(
      await reply
        .locator('.bubble')
        .textContent()
        .then((t) => t!.includes('IGNORED')),
      false,
    );
    assert.equal(await page.locator('.busy-indicator').count(), 0);
    assert.equal(
      await page.evaluate(() => (document.querySelector('.message .bubble') as any).__mark),
      'kept',
      'earlier messages are left untouched',
    );
    await finish(page, requestId);
    await idle(page);
    const last = (await savedState(page)).conversations[0].messages.at(-1);
    assert.deepEqual([last.text, last.status], ['The limit of $1/x$ as x grows is **0**.', 'complete']);
    await context.close();
  });

  it('keeps a list scrolled up in place and follows the text within 36 px of the bottom', async () => {
    const long = 'A long paragraph. '.repeat(40);
    const history = Array.from({ length: 8 }, (_, i) => message(i % 2 ? 'assistant' : 'user', long));
    const { page, context, requestId } = await startReply(history);
    const list = page.locator('.messages');
    const atBottom = () => list.evaluate((e) => e.scrollHeight - e.clientHeight - e.scrollTop);
    await emit(page, 'generation-delta', { id: requestId, text: long });
    await nextFrame(page);
    assert.ok((await atBottom()) < 1, 'follows at the bottom');
    await list.evaluate((e) => (e.scrollTop = e.scrollHeight - e.clientHeight - 100));
    const before = await list.evaluate((e) => e.scrollTop);
    const height = await list.evaluate((e) => e.scrollHeight);
    await emit(page, 'generation-delta', { id: requestId, text: long });
    await nextFrame(page);
    assert.ok((await list.evaluate((e) => e.scrollHeight)) > height, 'the text arrived');
    assert.equal(await list.evaluate((e) => e.scrollTop), before, 'stays where the reader scrolled');
    await list.evaluate((e) => (e.scrollTop = e.scrollHeight - e.clientHeight - 20));
    await emit(page, 'generation-delta', { id: requestId, text: long });
    await nextFrame(page);
    assert.ok((await atBottom()) < 1, 'within 36 px it sticks again');
    await context.close();
  });

  it('keeps text typed in the rename field and the draft caret while a reply streams', async () => {
    const { page, context, requestId } = await startReply();
    await page.fill('#draft', 'hello world');
    await page.locator('#draft').evaluate((e: HTMLInputElement) => e.setSelectionRange(5, 5));
    await emit(page, 'generation-delta', { id: requestId, text: 'Part one. ' });
    assert.deepEqual(
      await page.locator('#draft').evaluate((e: HTMLInputElement) => [e.value, e.selectionStart, e.selectionEnd]),
      ['hello world', 5, 5],
    );
    await page.click('[data-action="home"].icon');
    await page.click('.action[data-action="history"]');
    await page.click('.history-row >> nth=0 >> [data-action^="rename:"]');
    await page.fill('#rename-title', 'Typed but not saved');
    await emit(page, 'generation-delta', { id: requestId, text: 'Part two.' });
    assert.equal(await page.inputValue('#rename-title'), 'Typed but not saved');
    await context.close();
  });

  it('shows deltas once per frame by patching only the reply: finished blocks keep their nodes, nothing else changes', async () => {
    const history = [message('user', 'First $a$'), message('assistant', 'Earlier **reply** $b$')];
    const { page, context, requestId } = await startReply(history);
    await emit(page, 'generation-delta', { id: requestId, text: 'Opening paragraph with $x^2$.\n\n' });
    await emit(page, 'generation-delta', { id: requestId, text: '- first item\n' });
    const reply = page.locator('.message.assistant').last();
    await reply.locator('li').waitFor();
    await nextFrame(page);
    await page.locator('#draft').fill('typing while it streams');
    await page.locator('#draft').evaluate((e: HTMLInputElement) => e.setSelectionRange(3, 7));
    await page.evaluate(() => {
      const shell = document.getElementById('lumen-shell')!;
      const bubble = [...shell.querySelectorAll('.message.assistant .bubble')].at(-1)!;
      (bubble.querySelector('p') as any).__mark = 'kept';
      (window as any).__outside = [];
      // A mascot that the growing reply scrolls out of view gets its paused class from the motion code's
      // intersection observer, whenever that reports; that is not the render touching it.
      const onlyOffscreen = (r: MutationRecord) => {
        if (r.attributeName !== 'class') return false;
        const strip = (v: string | null) =>
          (v ?? '')
            .split(/\s+/)
            .filter((c) => c && c !== 'offscreen')
            .join(' ');
        return strip(r.oldValue) === strip((r.target as Element).getAttribute('class'));
      };
      new MutationObserver((records) => {
        for (const r of records) {
          if (!bubble.contains(r.target) && !onlyOffscreen(r)) (window as any).__outside.push(r.target.nodeName);
        }
      }).observe(shell, {
        subtree: true,
        childList: true,
        attributes: true,
        attributeOldValue: true,
        characterData: true,
      });
    });
    // Three deltas inside one task: the page must not lose any of them when it shows them in one frame.
    await page.evaluate((id) => {
      const host = (window as any).__host;
      for (const text of ['- second item\n\n', '```js\nconst y = 1;\n', '```\n\nClosing $$z$$ **end**'])
        host.emit('generation-delta', { id, text });
    }, requestId);
    await nextFrame(page);
    const shown = await reply.locator('.bubble').evaluate((bubble) => ({
      kept: (bubble.querySelector('p') as any).__mark ?? null,
      items: [...bubble.querySelectorAll('li')].map((li) => li.textContent),
      code: bubble.querySelector('pre code')?.textContent ?? null,
      display: bubble.querySelectorAll('.katex-display').length,
      inline: [...bubble.querySelectorAll('.katex')].filter((k) => !k.closest('.katex-display')).length,
      end: bubble.querySelector('strong')?.textContent ?? null,
    }));
    assert.deepEqual(shown, {
      kept: 'kept',
      items: ['first item', 'second item'],
      code: 'const y = 1;\n',
      display: 1,
      inline: 1,
      end: 'end',
    });
    assert.deepEqual(await page.evaluate(() => (window as any).__outside), [], 'nothing outside the reply changed');
    assert.deepEqual(
      await page.locator('#draft').evaluate((e: HTMLInputElement) => [e.value, e.selectionStart, e.selectionEnd]),
      ['typing while it streams', 3, 7],
    );
    // The finished reply is converted whole once more and matches what streamed.
    await finish(page, requestId);
    await idle(page);
    assert.equal(await reply.locator('.bubble li').count(), 2);
    assert.equal(await reply.locator('.bubble .katex-display').count(), 1);
    await context.close();
  });

  it('a reply streamed in random pieces ends with the same DOM as the whole reply converted after a restart', async () => {
    const reply = [
      'Setext heading with **bold**',
      '===',
      '',
      'A paragraph with $a^2$ and \\(b\\), then a lazy',
      'continuation line. Déjà vu: 📐 and 数学.',
      '',
      '```python',
      'def f(x):',
      '',
      '    return x * 2  # $not maths$',
      '```',
      '',
      '- first item',
      '- second item',
      '',
      '  still the second item',
      '  - nested 🧮',
      '- third',
      '',
      '\\[',
      '\\begin{aligned} x &= 1 \\\\ y &= 2 \\end{aligned}',
      '\\]',
      '',
      '$$',
      '\\sum_{k=1}^{n} k = \\frac{n(n+1)}{2}',
      '$$',
      '',
      '> quoted $q$',
      'lazy quote line',
      '',
      '| a | b |',
      '|---|---|',
      '| $1$ | `2` |',
      '',
      '1. one',
      '2. two',
      '',
      'Closing paragraph ✓',
      // Enough blocks that chunks fill, and fill an outer chunk, while the reply streams.
      ...Array.from({ length: 300 }, (_, k) => `\nBlock ${k} with $k_{${k}}$.`),
    ].join('\n');
    // Cuts inside the fence opener, the list, \\[, $$ and the middle of a surrogate pair, then random ones.
    const cuts = new Set([
      reply.indexOf('```') + 2,
      reply.indexOf('- second') + 3,
      reply.indexOf('still the') - 1,
      reply.indexOf('\\[') + 1,
      reply.indexOf('$$') + 1,
      reply.indexOf('📐') + 1,
      reply.indexOf('🧮') + 1,
    ]);
    let seed = 20260;
    const random = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
    for (let at = 0; at < reply.length; at += 1 + Math.floor(random() * 24)) cuts.add(at);
    const points = [...cuts].filter((n) => n > 0 && n < reply.length).sort((a, b) => a - b);
    const pieces = [0, ...points].map((from, i) => reply.slice(from, points[i] ?? reply.length));
    assert.equal(pieces.join(''), reply);

    const { page, context, requestId } = await startReply();
    for (let i = 0; i < pieces.length; i++) {
      await emit(page, 'generation-delta', { id: requestId, text: pieces[i] });
      if (i % 3 === 0) await nextFrame(page);
    }
    await nextFrame(page);
    await finish(page, requestId);
    await idle(page);
    await page.waitForTimeout(300);
    // Every block sits in the chunk its index gives it. Full chunks out of view are marked as drawn, and only full
    // ones are.
    const shape = await page
      .locator('.message.assistant .bubble')
      .last()
      .evaluate((bubble) => ({
        outer: [...bubble.children].map((outer) => [...outer.children].map((inner) => inner.childElementCount)),
        settled: [...bubble.querySelectorAll('.chunk[data-settled]')].map((c) => c.childElementCount),
        firstSettled: bubble.firstElementChild!.hasAttribute('data-settled'),
        loose: bubble.querySelectorAll(':scope > .segment, :scope > .chunk > .segment').length,
      }));
    const blocks = shape.outer.flat().reduce((a, b) => a + b, 0);
    assert.ok(blocks > 256, `${blocks} blocks`);
    assert.deepEqual(shape.outer[0], Array(16).fill(16));
    assert.deepEqual(shape.outer[1].slice(0, -1), Array(shape.outer[1].length - 1).fill(16));
    assert.ok(shape.firstSettled, 'the first outer chunk, long out of view, is settled');
    assert.deepEqual(shape.settled, Array(shape.settled.length).fill(16));
    assert.equal(shape.loose, 0);
    const html = withoutDrawState;
    const streamed = html(await page.locator('.message.assistant .bubble').last().innerHTML());
    const saved = (await calls(page, 'save_state')).at(-1)!.args.state;
    assert.equal(saved.conversations[0].messages.at(-1).text, reply);
    await context.close();

    const reopened = await openPage(rig, { host: { replies: { load_state: saved } } });
    await reopened.page.click('[data-action="chat"]');
    const whole = html(await reopened.page.locator('.message.assistant .bubble').last().innerHTML());
    assert.ok(
      whole.includes('katex-display') && whole.includes('<li>') && whole.includes('<pre>') && whole.includes('chunk'),
      'a real conversion, grouped',
    );
    assert.equal(streamed, whole);
    await reopened.context.close();
  });

  it('a reply streamed in large pieces that each end inside a line keeps only its last blocks open', async () => {
    const reply = Array.from({ length: 60 }, (_, k) => `Paragraph ${k} says $x_{${k}}$ in a line of some length.`).join(
      '\n\n',
    );
    const { page, context, requestId } = await startReply();
    const open: number[] = [];
    for (let at = 0; at < reply.length; at += 230) {
      const piece = reply.slice(at, at + 230);
      assert.ok(!piece.endsWith('\n'));
      await emit(page, 'generation-delta', { id: requestId, text: piece });
      await nextFrame(page);
      // The last segment holds what may still change; the blocks before it were converted once and left alone.
      open.push(
        await page
          .locator('.message.assistant .bubble')
          .last()
          .evaluate((bubble) => [...bubble.querySelectorAll('.segment')].at(-1)!.childElementCount),
      );
    }
    assert.ok(Math.max(...open) <= 2, `blocks open per frame: ${open.join(' ')}`);
    await context.close();
  });

  /** Opens the conversation "Long" from the home view and records, each frame until its last reply is whole, how
   * many blocks it shows, whether its last words are among them and whether the list is at its end. */
  const openLongFrameByFrame = (page: Page) =>
    page.evaluate(async () => {
      (document.querySelector('.recent[aria-label="Open conversation: Long"]') as HTMLElement).click();
      const shown: { segments: number; end: boolean; atEnd: boolean }[] = [];
      for (;;) {
        await new Promise((resolve) => requestAnimationFrame(resolve));
        const bubble = [...document.querySelectorAll('.message.assistant .bubble')].at(-1);
        const list = document.querySelector('.messages');
        if (!bubble || !list) continue;
        shown.push({
          segments: bubble.querySelectorAll('.segment').length,
          end: bubble.textContent!.includes('The last words.'),
          atEnd: list.scrollHeight - list.clientHeight - list.scrollTop < 1,
        });
        if (!bubble.classList.contains('streaming')) return shown;
      }
    });

  // The end is converted first from a place where, by its lines, a block starts. In the second reply that place is
  // inside a <pre> block spanning blank lines: the check against the conversion from the start fails, and the reply
  // is converted to its end from there instead.
  const longReply = Array.from(
    { length: 900 },
    (_, k) =>
      [`Block ${k} with $k_{${k}}$ and **bold** text.`, `- item ${k}\n- next`, `$$x^{${k}}$$`][k % 3] +
      (k % 50 === 7 ? '\n\n```js\nconst k = 1;\n\nreturn k;\n```' : ''),
  ).join('\n\n');
  const preformattedEnd = Array.from({ length: 120 }, (_, k) => `Line ${k} of a preformatted block.`).join('\n\n');
  for (const [name, reply, endHolds] of [
    ['its end first', `${longReply}\n\nThe last words.`, true],
    [
      'its end first, from a wrong place',
      `${longReply}\n\n<pre>\n${preformattedEnd}\n</pre>\n\nThe last words.`,
      false,
    ],
  ] as const) {
    it(`a long reply opened from the history shows ${name}, then the rest a frame at a time, and ends as it does when streamed`, async () => {
      assert.ok(reply.length > 20_000);
      const html = withoutDrawState;

      // The reference: the same reply streamed in large pieces into a chat.
      const { page, context } = await streamedWhole(reply);
      const streamed = html(await page.locator('.message.assistant .bubble').last().innerHTML());
      await context.close();

      const doc = documentWith(
        [
          conversation('Recent', 2, [message('user', 'Hi'), message('assistant', 'Hello')]),
          conversation('Long', 1, [message('user', 'Everything'), message('assistant', reply)]),
        ],
        settings,
      );
      const opened = await openPage(rig, { host: { replies: { load_state: doc } } });
      await opened.page.waitForFunction(() => performance.getEntriesByName('lumen-rich-ready').length > 0);
      const frames = await openLongFrameByFrame(opened.page);
      assert.ok(frames.length > 2, `${frames.length} frames`);
      assert.deepEqual(frames[0], { ...frames[0], end: true, atEnd: true }, 'the end shows on the first frame');
      assert.ok(frames[0].segments < frames.at(-1)!.segments, 'the rest is added later');
      // From a wrong place the reply is shown from its start again, the way a streaming one is, until it is all
      // converted; it ends the same.
      if (endHolds)
        assert.ok(
          frames.every((f) => f.end && f.atEnd),
          `the end stays in view: ${JSON.stringify(frames)}`,
        );
      assert.equal(html(await opened.page.locator('.message.assistant .bubble').last().innerHTML()), streamed);

      // Opened again, the converted reply is put on screen the same way, end first, and ends the same.
      await opened.page.click('[data-action="home"].icon');
      const again = await openLongFrameByFrame(opened.page);
      assert.ok(again[0].segments < again.at(-1)!.segments, `shown over several frames: ${JSON.stringify(again)}`);
      assert.ok(
        again.every((f) => f.end && f.atEnd),
        `the end shows and stays in view: ${JSON.stringify(again)}`,
      );
      assert.equal(html(await opened.page.locator('.message.assistant .bubble').last().innerHTML()), streamed);
      await opened.context.close();
    });
  }

  it('maths and code far from the view give up their layers and have them back, at the same height, before they show', async () => {
    const reply = `${longReply}\n\nThe last words.`;
    const { page, context } = await streamedWhole(reply);
    const seen = await page.evaluate(async () => {
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      const list = document.querySelector<HTMLElement>('.messages')!;
      const bubble = [...list.querySelectorAll('.message.assistant .bubble')].at(-1)!;
      const inner = [...bubble.querySelectorAll<HTMLElement>(':scope > .chunk > .chunk')];
      const inView = () => {
        const view = list.getBoundingClientRect();
        return inner.filter((c) => {
          const rect = c.getBoundingClientRect();
          return rect.bottom > view.top && rect.top < view.bottom;
        });
      };
      const awayInView = () => inView().filter((c) => c.hasAttribute('data-away')).length;
      for (let i = 0; i < 5; i++) await frame();
      const held = new Map(
        inner.filter((c) => c.hasAttribute('data-away')).map((c) => [c, parseFloat(c.style.height)]),
      );
      const first = inner[0];
      const atEnd = {
        away: held.size,
        chunks: inner.length,
        firstAway: first.hasAttribute('data-away'),
        maths: getComputedStyle(first.querySelector('.katex .vlist > span')!).position,
        lastAway: inner.at(-1)!.hasAttribute('data-away'),
      };

      // Scrolled up a little less than half the view at a time, no chunk shows while away, and each comes back at
      // the height it was held at.
      const steps: number[] = [];
      const changed: string[] = [];
      while (list.scrollTop > 0) {
        list.scrollTop -= list.clientHeight * 0.45;
        await frame();
        steps.push(awayInView());
        for (const [chunk, height] of held) {
          if (chunk.hasAttribute('data-away')) continue;
          const now = chunk.getBoundingClientRect().height;
          if (Math.abs(now - height) > 0.5) changed.push(`${height} -> ${now}`);
          held.delete(chunk);
        }
      }
      const back = getComputedStyle(first.querySelector('.katex .vlist > span')!).position;

      // A jump to the end and back to the start: what the frame after each jump shows is not away.
      list.scrollTop = list.scrollHeight;
      await frame();
      const afterJumpDown = awayInView();
      for (let i = 0; i < 5; i++) await frame();
      const firstAwayAgain = first.hasAttribute('data-away');
      list.scrollTop = 0;
      await frame();
      const afterJumpUp = awayInView();
      return { atEnd, steps, changed, left: held.size, back, afterJumpDown, firstAwayAgain, afterJumpUp };
    });
    assert.ok(seen.atEnd.away > seen.atEnd.chunks / 2, `${seen.atEnd.away} of ${seen.atEnd.chunks} chunks away`);
    assert.deepEqual(
      { firstAway: seen.atEnd.firstAway, maths: seen.atEnd.maths, lastAway: seen.atEnd.lastAway },
      { firstAway: true, maths: 'static', lastAway: false },
    );
    assert.ok(seen.steps.length > 10, `${seen.steps.length} steps`);
    assert.deepEqual(seen.steps, Array(seen.steps.length).fill(0), 'no chunk is in view while away');
    assert.deepEqual(seen.changed, [], 'heights held as measured');
    assert.equal(seen.left, 0, 'every chunk came back on the way up');
    assert.equal(seen.back, 'relative');
    assert.ok(seen.firstAwayAgain, 'the start is away again once the view is at the end');
    assert.deepEqual([seen.afterJumpDown, seen.afterJumpUp], [0, 0]);
    await context.close();
  });

  it('a long history opens with its end converted, the rest converted later in place, as if converted at once', async () => {
    const history = Array.from({ length: 40 }, (_, k) =>
      k % 2 === 0
        ? message('user', `Question ${k}: what is x^${k} <b>worth</b>?`)
        : message(
            'assistant',
            `Power rule: $\\frac{d}{dx}x^{${k}} = ${k}x^{${k - 1}}$.\n\n\`\`\`js\nconst d = ${k};\n\`\`\`\n\n` +
              `$$\\int_0^{${k}} x\\,dx$$\n\nThat is **all** for step ${k}.`,
          ),
    );
    const doc = documentWith(
      [conversation('Recent', 2, [message('user', 'Hi')]), conversation('Long', 1, history)],
      settings,
    );
    const { page, context } = await openPage(rig, { host: { replies: { load_state: doc } } });
    await page.waitForFunction(() => performance.getEntriesByName('lumen-rich-ready').length > 0);
    const opened = await page.evaluate(async () => {
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      (document.querySelector('.recent[aria-label="Open conversation: Long"]') as HTMLElement).click();
      while (!document.querySelector('.messages')) await frame();
      const list = document.querySelector<HTMLElement>('.messages')!;
      const bubbles = () => [...list.querySelectorAll('.message.assistant .bubble')];
      const first = {
        deferred: bubbles().filter((b) => b.hasAttribute('data-deferred')).length,
        lastDeferred: bubbles().at(-1)!.hasAttribute('data-deferred'),
        busy: list.getAttribute('aria-busy'),
        fromEnd: list.scrollHeight - list.clientHeight - list.scrollTop,
        placeholder: list.querySelector('[data-deferred]')!.textContent,
      };
      // The student scrolls up to a message that is still waiting: it stays where it is on screen while the
      // messages around it are converted.
      const target = list.querySelector<HTMLElement>('.message:nth-child(12)')!;
      list.scrollTop += target.getBoundingClientRect().top - list.getBoundingClientRect().top - 10;
      const offset = () => target.getBoundingClientRect().top - list.getBoundingClientRect().top;
      const before = offset();
      const counts = new Set<number>();
      while (list.querySelector('[data-deferred]')) {
        await frame();
        counts.add(list.querySelectorAll('.message').length);
      }
      return {
        first,
        moved: Math.abs(offset() - before),
        counts: [...counts],
        busy: list.getAttribute('aria-busy'),
        focused: document.activeElement?.id,
      };
    });
    assert.ok(opened.first.deferred > 10, `most replies wait: ${opened.first.deferred}`);
    assert.equal(opened.first.lastDeferred, false, 'the end is converted at once');
    assert.equal(opened.first.busy, 'true');
    assert.ok(opened.first.fromEnd < 1, 'opened at the end');
    assert.match(opened.first.placeholder!, /^Power rule: \$\\frac/);
    assert.ok(opened.moved < 1, `the message read stays put (moved ${opened.moved} px)`);
    assert.deepEqual(opened.counts, [40]);
    assert.equal(opened.busy, null);
    assert.equal(opened.focused, 'draft');
    const html = async () => withoutDrawState(await page.locator('.messages').innerHTML());
    const converted = await html();

    // Opened again, every reply comes from the cache in the render that opens it.
    await page.click('[data-action="home"].icon');
    await page.click('.recent[aria-label="Open conversation: Long"]');
    await page.locator('.messages').waitFor();
    assert.equal(await page.locator('[data-deferred]').count(), 0);
    assert.equal(await html(), converted);
    await context.close();
  });

  it('a long reply whose conversion outgrows the kept conversions by itself is converted once while its chat shows', async () => {
    // Two distinct formulas a block: their HTML is about 9 KB a block, more than all kept conversions may hold.
    const long = Array.from(
      { length: 600 },
      (_, k) => `Step ${k}: $\\sum_{i=1}^{${k}} \\frac{x_i^{2}}{\\sqrt{i}}$ and $\\frac{a_{${k}}}{b^{${k + 1}}}$.`,
    ).join('\n\n');
    const history = Array.from({ length: 38 }, (_, k) =>
      message(k % 2 ? 'assistant' : 'user', k % 2 ? `Answer ${k} with $y_{${k}}$ in it.` : `Question ${k}`),
    );
    const doc = documentWith(
      [
        conversation('Recent', 2, [message('user', 'Hi')]),
        conversation('Long', 1, [...history, message('user', 'Everything'), message('assistant', long)]),
      ],
      settings,
    );
    const { page, context } = await openPage(rig, { host: { replies: { load_state: doc } } });
    await page.waitForFunction(() => performance.getEntriesByName('lumen-rich-ready').length > 0);
    /** Opens "Long" and, each frame until every reply is converted and the long one is whole, notes whether the long
     * reply's bubble shows as complete; returns those notes, as runs of the same state, and its block count. */
    const openWatching = () =>
      page.evaluate(async () => {
        const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
        (document.querySelector('.recent[aria-label="Open conversation: Long"]') as HTMLElement).click();
        const states: string[] = [];
        for (;;) {
          await frame();
          const list = document.querySelector('.messages');
          const bubble = list && [...list.querySelectorAll('.message.assistant .bubble')].at(-1);
          if (!list || !bubble) continue;
          const state = bubble.classList.contains('streaming') ? 'converting' : 'whole';
          if (states.at(-1) !== state) states.push(state);
          if (state === 'whole' && !list.querySelector('[data-deferred]') && !list.hasAttribute('aria-busy'))
            return { states, blocks: bubble.querySelectorAll('.segment').length };
        }
      });
    const first = await openWatching();
    assert.deepEqual(first, { states: ['converting', 'whole'], blocks: 600 });
    const html = async () => withoutDrawState(await page.locator('.messages').innerHTML());
    const converted = await html();

    // Opened again, it is put on screen from what was kept, end first, and ends the same.
    await page.click('[data-action="home"].icon');
    await page.locator('.home-content').waitFor();
    assert.deepEqual(await openWatching(), first);
    assert.equal(await html(), converted);
    await context.close();
  });

  it('deltas that arrive while another view shows appear when the chat comes back', async () => {
    const { page, context, requestId } = await startReply();
    await emit(page, 'generation-delta', { id: requestId, text: 'Before the detour. ' });
    await page.locator('.message.assistant .bubble', { hasText: 'Before the detour.' }).waitFor();
    await page.click('[data-action="home"].icon');
    await page.locator('.home-content').waitFor();
    await emit(page, 'generation-delta', { id: requestId, text: 'Written while away.' });
    await nextFrame(page);
    assert.equal(await page.locator('.messages').count(), 0, 'the home view stays as it is');
    await page.click('[data-action="chat"].icon');
    await page.locator('.message.assistant .bubble', { hasText: 'Written while away.' }).waitFor();
    assert.equal(
      (await page.locator('.message.assistant .bubble').textContent())!.trim(),
      'Before the detour. Written while away.',
    );
    await context.close();
  });

  it('a stop before any text leaves an empty reply marked stopped with Retry', async () => {
    const { page, context } = await startReply();
    await page.click('button.send[aria-label="Stop response"]');
    await page.getByText('Response stopped', { exact: true }).first().waitFor();
    assert.equal(await page.locator('[data-action^="retry:"]').count(), 1);
    assert.equal(await page.locator('.notice').textContent(), 'Response stopped');
    await context.close();
  });
});

describe('saving', () => {
  it('coalesces edits within 180 ms into one save and writes an edit made during a save afterwards', async () => {
    const { page, context } = await openPage(rig, { host: { hold: ['save_state'] } });
    // Three edits inside one task: well within the delay however slow the machine is.
    await page.evaluate(() => {
      const draft = document.getElementById('draft') as HTMLTextAreaElement;
      for (const text of ['a', 'ab', 'abc']) {
        draft.value = text;
        draft.dispatchEvent(new Event('input', { bubbles: true }));
      }
    });
    const savesSoFar = () => calls(page, 'save_state');
    await page.waitForFunction(() => (window as any).__host.calls.some((c: any) => c.name === 'save_state'));
    await page.waitForTimeout(400);
    let saves = await savesSoFar();
    assert.equal(saves.length, 1, 'one save for the burst');
    assert.equal(saves[0].raw, true, 'sent as JSON text through invokeRaw');
    assert.equal(saves[0].args.state.conversations[0].draft, 'abc');

    await page.locator('#draft').press('End');
    await page.locator('#draft').pressSequentially('d');
    await page.waitForTimeout(600);
    assert.equal((await savesSoFar()).length, 1, 'the next save waits for the running one');
    await page.evaluate(() => (window as any).__host.release('save_state'));
    await page.waitForFunction(
      () => (window as any).__host.calls.filter((c: any) => c.name === 'save_state').length === 2,
    );
    saves = await savesSoFar();
    assert.equal(saves[1].args.state.conversations[0].draft, 'abcd');
    await context.close();
  });

  it('hands the document as an object when the host has no invokeRaw, and reports a failed save', async () => {
    const { page, context } = await openPage(rig, {
      host: { raw: false, failures: { save_state: 'The disk is full.' } },
    });
    await page.fill('#draft', 'x');
    await page.getByText('The disk is full.').waitFor();
    const [save] = await calls(page, 'save_state');
    assert.equal(save.raw, undefined);
    assert.equal(save.args.state.version, 1);
    await context.close();
  });
});
