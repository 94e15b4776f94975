// A long session in Chromium: one conversation after another, each with a question and a streamed study reply
// (Markdown and maths, ~40 deltas), through the page's own send and generation-delta paths, with a stand-in host.
// Every 100 replies the page's heap is read after a forced collection, with its DOM node and listener counts: what
// the page keeps of replies it no longer shows shows up as growth per 100 replies after the first 200.
// Usage: node bench/growth/replies.mjs [--replies 700] [--per-chat 10]
// The page comes from LUMEN_PAGE_DIST, else page/dist.
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const pageRoot = fileURLToPath(new URL('../../page/', import.meta.url));
const { chromium } = await import(join(pageRoot, 'node_modules/playwright-core/index.mjs'));
const { serve } = await import(join(pageRoot, 'scripts/serve.mjs'));
const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
};
const REPLIES = arg('--replies', 700);
const PER_CHAT = arg('--per-chat', 10);
const EVERY = arg('--every', 100);

const dist = process.env.LUMEN_PAGE_DIST || join(pageRoot, 'dist');
const server = await serve(dist, 0, {});
const url = `http://127.0.0.1:${server.address().port}/lumen.html`;
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
const page = await browser.newPage({ viewport: { width: 900, height: 720 } });
await page.addInitScript(() => {
  const listeners = {};
  const doc = {
    version: 1,
    current: 'c0',
    conversations: [{ id: 'c0', title: 'New chat', updated: 1, draft: '', attachments: [], messages: [] }],
    settings: { models: { openai: 'gpt-test' } },
  };
  window.__pending = [];
  window.lumenHost = {
    invoke(name, args) {
      if (name === 'load_state') return Promise.resolve(doc);
      if (name === 'key_status') return Promise.resolve({ openai: true });
      if (name === 'resize') return Promise.resolve({ width: args.width, height: args.height });
      if (name === 'generate') return new Promise((resolve) => window.__pending.push({ id: args.id, resolve }));
      return Promise.resolve(null);
    },
    invokeRaw: () => Promise.resolve(null),
    listen(event, handler) {
      listeners[event] = handler;
    },
    focusWindow() {},
    onDragDrop() {},
  };
  window.__listeners = listeners;
});
await page.goto(url);
await page.waitForFunction(() => performance.getEntriesByName('lumen-rich-ready').length > 0);
const cdp = await page.context().newCDPSession(page);
await cdp.send('Performance.enable');

async function reading() {
  await cdp.send('HeapProfiler.collectGarbage');
  await cdp.send('HeapProfiler.collectGarbage');
  const { metrics } = await cdp.send('Performance.getMetrics');
  const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
  const connected = await page.evaluate(() => document.getElementsByTagName('*').length);
  return { heap: m.JSHeapUsedSize / 1048576, nodes: m.Nodes, connected, listeners: m.JSEventListeners };
}

const reply = (n) =>
  Array.from(
    { length: 40 },
    (_, k) => (k % 8 === 0 ? `\n\n## Step ${k} of answer ${n}\n\n` : '') + `The value $x_{${k}} = \\frac{${n}}{${k + 1}}$ is **${k}**; `,
  );

const readings = [];
readings.push({ replies: 0, ...(await reading()) });
for (let n = 1; n <= REPLIES; n++) {
  if (n % PER_CHAT === 1 && n > 1) {
    await page.evaluate(() => document.querySelector('[data-action="home"]')?.click());
    await page.evaluate(() => document.querySelector('.actions [data-action="new"]')?.click());
    await page.locator('#lumen-shell.chat').waitFor();
  }
  await page.evaluate(() => {
    if (!document.getElementById('draft')) document.querySelector('[data-action="chat"]')?.click();
  });
  await page.fill('#draft', `Question ${n}: explain the fraction`);
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.__pending.length > 0);
  await page.evaluate(async (pieces) => {
    const { id, resolve } = window.__pending.shift();
    for (const text of pieces) {
      window.__listeners['generation-delta']({ id, text });
      await new Promise((r) => requestAnimationFrame(r));
    }
    resolve(null);
  }, reply(n));
  await page.locator("#lumen-shell:not(.busy)").waitFor();
  if (n % EVERY === 0) {
    const r = { replies: n, ...(await reading()) };
    readings.push(r);
    console.log(
      `${n} replies: JS heap ${r.heap.toFixed(1)} MiB, ${r.nodes} DOM nodes (${r.connected} elements in the document), ` +
        `${r.listeners} listeners`,
    );
  }
}
const at = (n) => readings.find((r) => r.replies === n);
if (at(200) && readings.at(-1).replies > 200) {
  const last = readings.at(-1);
  const per100 = ((last.heap - at(200).heap) * 100) / (last.replies - 200);
  console.log(`JS heap growth after the first 200 replies: ${per100.toFixed(2)} MiB per 100 replies (target <= 2)`);
}
await browser.close();
server.close();
