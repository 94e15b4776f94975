// Streams a 50 KB Markdown reply (prose, lists, code, inline and display maths) into a conversation of 40
// messages in Chromium, one ~25-character delta at a time through the page's generation-delta handler.
// A delta handler only updates the document and asks for a frame; the reply is patched in that frame. So two costs
// are reported: the handler time per delta, and the time of each frame callback (the render, including the layout
// it forces to scroll the list) per frame. "per delta" is the sum of both divided by the number of deltas.
// Usage: node bench/page-render/run.mjs [--delta-size 25] [--reply-kb 50] [--frame-per-delta] [--profile]
//   --frame-per-delta waits for a frame after every delta, so every delta pays a whole render of its own (the
//   worst case: deltas slower than the refresh rate); by default a delta comes every few milliseconds, as in a
//   fast stream, and several share a frame.
//   --profile prints a sampled CPU profile of the stream, by function (build the page unminified to read it).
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
const PROFILE = process.argv.includes("--profile");
const FRAME_PER_DELTA = process.argv.includes("--frame-per-delta");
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

// Self and inclusive time per function over the whole stream, from a sampled CPU profile. Layout forced from
// script is charged to the property or call that forced it.
function printProfile(profile) {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const parent = new Map();
  for (const n of profile.nodes)
    for (const c of n.children ?? []) parent.set(c, n.id);
  const self = new Map();
  const total = new Map();
  const name = (n) =>
    `${n.callFrame.functionName || "(anonymous)"} ${n.callFrame.url.split("/").pop()}:${n.callFrame.lineNumber + 1}`;
  profile.samples.forEach((id, i) => {
    const dt = (profile.timeDeltas[i] ?? 0) / 1000;
    const leaf = name(byId.get(id));
    self.set(leaf, (self.get(leaf) ?? 0) + dt);
    const seen = new Set();
    for (let at = id; at !== undefined; at = parent.get(at)) {
      const k = name(byId.get(at));
      if (seen.has(k)) continue;
      seen.add(k);
      total.set(k, (total.get(k) ?? 0) + dt);
    }
  });
  const top = (m) =>
    [...m]
      .sort((a, b) => b[1] - a[1])
      .slice(0, 25)
      .map(([k, v]) => `    ${v.toFixed(0).padStart(7)} ms  ${k}`)
      .join("\n");
  console.log(
    `profile, self time:\n${top(self)}\nprofile, inclusive time:\n${top(total)}`,
  );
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
    // Every frame callback the page asks for is timed while the bench is recording.
    const frames = [];
    const ask = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (callback) =>
      ask((time) => {
        if (!window.__bench.recording) return callback(time);
        const t0 = performance.now();
        try {
          return callback(time);
        } finally {
          frames.push(performance.now() - t0);
        }
      });
    window.__bench = {
      listeners,
      request: () => pending,
      frames,
      recording: false,
      nextFrame: ask,
    };
  }, document);
  await page.goto(url);
  // Reply formatting loads after the first frame; the figures are for the real conversion, not its stand-in.
  await page.waitForFunction(
    () => performance.getEntriesByName("lumen-rich-ready").length > 0,
  );
  await page.click('[data-action="chat"]');
  await page.fill("#draft", "Walk me through the whole topic.");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => window.__bench.request() !== null);

  const reply = studyReply(REPLY_BYTES);
  const deltas = [];
  for (let i = 0; i < reply.length; i += DELTA)
    deltas.push(reply.slice(i, i + DELTA));

  let cdp = null;
  if (PROFILE) {
    cdp = await page.context().newCDPSession(page);
    await cdp.send("Profiler.enable");
    await cdp.send("Profiler.setSamplingInterval", { interval: 250 });
    await cdp.send("Profiler.start");
  }
  const lastStep = [...reply.matchAll(/## (Step \d+)/g)].at(-1)[1];
  const result = await page.evaluate(
    async ([pieces, framePerDelta, lastStep]) => {
      const bench = window.__bench;
      const { listeners, request } = bench;
      const id = request().id;
      const earlier = document.querySelector(".message .bubble");
      earlier.__untouched = true;
      const times = [];
      bench.recording = true;
      const started = performance.now();
      for (const text of pieces) {
        // Let the browser run frames and paint between deltas, as it does between network reads.
        if (framePerDelta)
          await new Promise((resolve) => bench.nextFrame(resolve));
        await new Promise((resolve) => setTimeout(resolve, 0));
        const t0 = performance.now();
        listeners["generation-delta"]({ id, text });
        times.push(performance.now() - t0);
      }
      // The frame that shows the last deltas.
      await new Promise((resolve) =>
        bench.nextFrame(() => setTimeout(resolve, 0)),
      );
      const total = performance.now() - started;
      bench.recording = false;
      const reply = [
        ...document.querySelectorAll(".message.assistant .bubble"),
      ].at(-1);
      const messages = document.querySelectorAll(".message").length;
      return {
        times,
        total,
        messages,
        earlierKept:
          document.querySelector(".message .bubble") === earlier &&
          earlier.__untouched === true,
        frames: bench.frames,
        lastShown: reply.textContent.includes(lastStep),
      };
    },
    [deltas, FRAME_PER_DELTA, lastStep],
  );
  if (cdp) printProfile((await cdp.send("Profiler.stop")).profile);

  const fmt = (ms) => `${ms.toFixed(2)} ms`;
  const sum = (xs) => xs.reduce((a, b) => a + b, 0);
  const stats = (xs) => {
    const sorted = [...xs].sort((a, b) => a - b);
    const at = (q) =>
      sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] ?? 0;
    return `median ${fmt(at(0.5))}, p95 ${fmt(at(0.95))}, max ${fmt(sorted.at(-1) ?? 0)}`;
  };
  const quarters = (xs) => {
    const q = Math.max(1, xs.length >> 2);
    const median = (part) =>
      [...part].sort((a, b) => a - b)[part.length >> 1] ?? 0;
    return `first quarter median ${fmt(median(xs.slice(0, q)))}, last quarter median ${fmt(median(xs.slice(-q)))}`;
  };
  const handlerTotal = sum(result.times);
  const frameTotal = sum(result.frames);
  console.log(
    `page-render: ${deltas.length} deltas of ${DELTA} chars, reply ${(reply.length / 1024).toFixed(1)} KB, ` +
      `${result.messages} messages on screen, ` +
      (FRAME_PER_DELTA ? "a frame after every delta" : "deltas every few ms"),
  );
  console.log(`  delta handler: ${stats(result.times)}`);
  console.log(
    `  frame render (${result.frames.length} frames): ${stats(result.frames)}`,
  );
  console.log(`    ${quarters(result.frames)}`);
  console.log(
    `  per delta, (handler + frames) / deltas: ${fmt((handlerTotal + frameTotal) / deltas.length)}; ` +
      `total handler ${fmt(handlerTotal)}, total frames ${fmt(frameTotal)}, wall time ${fmt(result.total)}`,
  );
  console.log(
    `  earlier messages left untouched: ${result.earlierKept ? "yes" : "NO"}; ` +
      `end of the reply on screen: ${result.lastShown ? "yes" : "NO"}`,
  );
} finally {
  await browser.close();
  server.closeAllConnections();
  server.close();
}
