// Streams a 50 KB Markdown reply (prose, lists, code, inline and display maths) into a conversation of 40
// messages in Chromium, one ~25-character delta at a time through the page's generation-delta handler, and
// reports the render time per delta (median, p95, max) and the total.
// Usage: node bench/page-render/run.mjs [--deltas-size 25] [--reply-kb 50]
// The page comes from LUMEN_PAGE_DIST, else page/dist (built when missing).
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const pageRoot = fileURLToPath(new URL("../../page/", import.meta.url));
const { chromium } = await import(
  join(pageRoot, "node_modules/playwright-core/index.mjs")
);
const { serve } = await import(join(pageRoot, "scripts/serve.mjs"));

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
};
const DELTA = arg("--delta-size", 25);
const REPLY_BYTES = arg("--reply-kb", 50) * 1024;

const dist = process.env.LUMEN_PAGE_DIST || join(pageRoot, "dist");
if (!existsSync(join(dist, "lumen.html"))) {
  if (
    spawnSync(process.execPath, [join(pageRoot, "build.mjs"), dist], {
      stdio: "inherit",
    }).status !== 0
  )
    process.exit(1);
}

// A study reply: sections of prose with inline maths, a display formula, a list and a code block, repeated.
function studyReply(bytes) {
  const parts = [];
  let n = 0;
  while (parts.join("\n").length < bytes) {
    n += 1;
    parts.push(
      `## Step ${n}: reading the graph`,
      "",
      `The slope between $x_${n}$ and $x_{${n + 1}}$ is \\(m = \\frac{y_2 - y_1}{x_2 - x_1}\\), so for the ` +
        `**${n}th** pair we get a rate of change that we can compare with the tangent at the midpoint.`,
      "",
      `$$\\int_0^{${n}} \\left(3t^2 + 2t\\right)\\,dt = ${n}^3 + ${n}^2$$`,
      "",
      "- Write down what is given and what is asked.",
      `- Substitute $t = ${n}$ and simplify \\(\\sqrt{${n * n}} = ${n}\\).`,
      "- Check the units of the answer.",
      "",
      "```python",
      `def area(n=${n}):`,
      "    return sum(3 * t * t + 2 * t for t in range(n))",
      "```",
      "",
    );
  }
  return parts.join("\n").slice(0, bytes);
}

function history(count) {
  const messages = [];
  for (let i = 0; i < count; i++) {
    const user = i % 2 === 0;
    messages.push({
      id: `00000000-0000-4000-8000-${String(i).padStart(12, "0")}`,
      role: user ? "user" : "assistant",
      text: user
        ? `Question ${i}: how do I find the derivative of x^${i}?`
        : `Use the power rule: $\\frac{d}{dx}x^{${i}} = ${i}x^{${i - 1}}$.\n\n` +
          "```js\nconst d = (n) => `${n}x^${n - 1}`;\n```\n\n" +
          `$$f'(x) = \\lim_{h \\to 0} \\frac{f(x+h) - f(x)}{h}$$\n\nThat is **all** for step ${i}.`,
      attachments: [],
      status: "complete",
    });
  }
  return messages;
}

const conversationId = "11111111-1111-4111-8111-111111111111";
const document = {
  version: 1,
  current: conversationId,
  conversations: [
    {
      id: conversationId,
      title: "Calculus",
      updated: 1,
      draft: "",
      attachments: [],
      messages: history(38),
    },
  ],
  settings: { models: { openai: "bench-model" }, reduceMotion: true },
};

const server = await serve(dist, 0);
const url = `http://127.0.0.1:${server.address().port}/lumen.html`;
const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: [
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ],
});
try {
  const page = await browser.newPage({ viewport: { width: 900, height: 720 } });
  await page.addInitScript((doc) => {
    const listeners = {};
    let pending = null;
    window.lumenHost = {
      invoke(name, args) {
        if (name === "load_state") return Promise.resolve(doc);
        if (name === "key_status") return Promise.resolve({ openai: true });
        if (name === "resize")
          return Promise.resolve({ width: args.width, height: args.height });
        if (name === "generate")
          return new Promise((resolve) => (pending = { id: args.id, resolve }));
        return Promise.resolve(null);
      },
      invokeRaw: () => Promise.resolve(null),
      listen(event, handler) {
        listeners[event] = handler;
      },
      focusWindow() {},
      onDragDrop() {},
    };
    window.__bench = { listeners, request: () => pending };
  }, document);
  await page.goto(url);
  await page.click('[data-action="chat"]');
  await page.fill("#draft", "Walk me through the whole topic.");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => window.__bench.request() !== null);

  const reply = studyReply(REPLY_BYTES);
  const deltas = [];
  for (let i = 0; i < reply.length; i += DELTA)
    deltas.push(reply.slice(i, i + DELTA));

  const result = await page.evaluate(async (pieces) => {
    const { listeners, request } = window.__bench;
    const id = request().id;
    const earlier = document.querySelector(".message .bubble");
    earlier.__untouched = true;
    const times = [];
    const started = performance.now();
    for (const text of pieces) {
      // Let the browser paint between deltas, as it does between network reads.
      await new Promise((resolve) => setTimeout(resolve, 0));
      const t0 = performance.now();
      listeners["generation-delta"]({ id, text });
      times.push(performance.now() - t0);
    }
    const total = performance.now() - started;
    const messages = document.querySelectorAll(".message").length;
    return {
      times,
      total,
      messages,
      earlierKept:
        document.querySelector(".message .bubble") === earlier &&
        earlier.__untouched === true,
      replyChars: document.querySelectorAll(".message.assistant").length,
    };
  }, deltas);

  const sorted = [...result.times].sort((a, b) => a - b);
  const at = (q) =>
    sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  const fmt = (ms) => `${ms.toFixed(2)} ms`;
  console.log(
    `page-render: ${deltas.length} deltas of ${DELTA} chars, reply ${(reply.length / 1024).toFixed(1)} KB, ` +
      `${result.messages} messages on screen`,
  );
  console.log(
    `  per delta: median ${fmt(at(0.5))}, p95 ${fmt(at(0.95))}, max ${fmt(sorted.at(-1))}`,
  );
  console.log(
    `  first quarter median ${fmt(result.times.slice(0, deltas.length >> 2).sort((a, b) => a - b)[deltas.length >> 3])}, ` +
      `last quarter median ${fmt(result.times.slice(-(deltas.length >> 2)).sort((a, b) => a - b)[deltas.length >> 3])}`,
  );
  console.log(
    `  total handler time ${fmt(result.times.reduce((a, b) => a + b, 0))}, wall time ${fmt(result.total)}`,
  );
  console.log(
    `  earlier messages left untouched: ${result.earlierKept ? "yes" : "NO"}`,
  );
} finally {
  await browser.close();
  server.closeAllConnections();
  server.close();
}
