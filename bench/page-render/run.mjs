// Streams a long Markdown reply (prose, lists, code, inline and display maths) into the page in Chromium, one
// ~25-character delta at a time through the page's generation-delta handler, and reports what each frame costs.
// A delta handler only updates the document and asks for a frame; the reply is patched in that frame. So two costs
// are reported: the handler time per delta, and the time of each frame callback (the render, including the layout
// it forces to scroll the list) per frame. "per delta" is the sum of both divided by the number of deltas.
// Three ways a long text reaches the screen, each at every size asked for:
//   chat     the reply streams into a conversation of 40 messages;
//   grammar  the same text streams into the Fix grammar view's correction;
//   open     a conversation whose last reply is that long is opened from the home view: the time of every task and
//            frame callback until the page is idle again (the first is the render of the opened conversation);
//   reopen   the same, for the second time that conversation is opened (its replies converted already);
//   burst    the whole reply arrives at once, as one delta, and the reply ends: the longest task until the page is
//            idle again, and how long a click on Stop, made while it converts, takes to reach the backend;
//   burst-many  the same with the reply in 25-character deltas sent back to back, each a task of its own.
// For each run it prints the targets' figures: last-quarter median frame / first-quarter median, p95, and the
// longest frame after the first; a summary table closes the output.
// Usage: node bench/page-render/run.mjs [--modes chat,grammar,open,reopen] [--sizes 50,150,400] [--delta-size 25]
//          [--frame-per-delta] [--with-layout] [--profile]
//   --reply-kb N is --sizes N.
//   --frame-per-delta waits for a frame after every delta, so every delta pays a whole render of its own (the
//   worst case: deltas slower than the refresh rate); by default a delta comes every few milliseconds, as in a
//   fast stream, and several share a frame.
//   --with-layout times each frame callback together with the style and layout it leaves to the browser (forced at
//   its end), for a frame that changes the page without reading its layout, whose layout would otherwise fall
//   outside the figure. The grammar stream's frames are such frames, and are always timed so.
//   --profile prints a sampled CPU profile of each run, by function (build the page unminified to read it).
//   --trace records a Chromium trace of each open, reopen and burst run and prints where the time of its long tasks
//   went: the browser's own work (style, layout, paint, compositing) and script, by self time, and how many objects
//   each layout visited; a layout forced by script is counted apart from the frame's own. BENCH_TRACE_FILE=path
//   keeps the trace itself, for chrome://tracing or a closer look.
// The page comes from LUMEN_PAGE_DIST, else page/dist (built when missing).
import { spawnSync } from "node:child_process";
import { existsSync, writeFileSync } from "node:fs";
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
const list = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1].split(",") : fallback;
};
const DELTA = arg("--delta-size", 25);
const PROFILE = process.argv.includes("--profile");
const TRACE = process.argv.includes("--trace");
const FRAME_PER_DELTA = process.argv.includes("--frame-per-delta");
const WITH_LAYOUT = process.argv.includes("--with-layout");
const SIZES = (
  process.argv.includes("--reply-kb")
    ? [String(arg("--reply-kb", 50))]
    : list("--sizes", ["50", "150", "400"])
).map(Number);
const MODES = list("--modes", ["chat", "grammar", "open"]);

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

// Trace events that say what the renderer's main thread was doing, by self time. Script's own time is FunctionCall
// and the like; a Layout inside script is one script forced.
const TRACE_CATEGORIES = [
  "toplevel",
  "devtools.timeline",
  "disabled-by-default-devtools.timeline",
  "blink",
  "cc",
  "v8.execute",
];
const SCRIPT_EVENTS = new Set([
  "FunctionCall",
  "EvaluateScript",
  "v8.callFunction",
  "TimerFire",
  "FireAnimationFrame",
  "EventDispatch",
  "RunMicrotasks",
  "v8.run",
]);

/** The long tasks of a trace, and the self time of what each spent its time on. */
function printTrace(buffer, threshold = 50) {
  if (process.env.BENCH_TRACE_FILE) writeFileSync(process.env.BENCH_TRACE_FILE, buffer);
  const { traceEvents } = JSON.parse(buffer.toString());
  const threads = new Map();
  for (const e of traceEvents)
    if (e.name === "thread_name" && e.args?.name === "CrRendererMain")
      threads.set(`${e.pid}:${e.tid}`, []);
  // Complete events, and begin/end pairs made into complete ones.
  const open = new Map();
  for (const e of traceEvents) {
    const key = `${e.pid}:${e.tid}`;
    const list = threads.get(key);
    if (!list) continue;
    if (e.ph === "X")
      list.push({ name: e.name, ts: e.ts, end: e.ts + (e.dur ?? 0), args: e.args });
    else if (e.ph === "B") (open.get(key) ?? open.set(key, []).get(key)).push(e);
    else if (e.ph === "E") {
      const b = open.get(key)?.pop();
      if (b) list.push({ name: b.name, ts: b.ts, end: e.ts, args: { ...b.args, ...e.args } });
    }
  }
  // The page's thread is the one with the most time in long tasks.
  const isTask = (e) => e.name === "ThreadControllerImpl::RunTask" || e.name === "RunTask";
  const longOf = (list) => list.filter((e) => isTask(e) && e.end - e.ts > threshold * 1000);
  const list = [...threads.values()].sort((a, b) => longOf(b).length - longOf(a).length)[0] ?? [];
  list.sort((a, b) => a.ts - b.ts || b.end - a.end);
  // A task's own event may sit inside another one of the same task.
  const long = longOf(list);
  const tasks = long.filter((t, i) => !long.some((o, j) => j < i && o.ts <= t.ts && o.end >= t.end));
  const all = new Map();
  const lines = [];
  for (const task of tasks) {
    const inside = list.filter((e) => e.ts >= task.ts && e.end <= task.end && e !== task);
    const self = new Map();
    const stack = [];
    let objects = 0;
    const charge = (name, us) => self.set(name, (self.get(name) ?? 0) + us);
    const add = (e) => {
      while (stack.length && stack.at(-1).end <= e.ts) stack.pop();
      let name = e.name;
      if (name === "Layout") {
        objects += e.args?.beginData?.dirtyObjects ?? 0;
        if (stack.some((p) => SCRIPT_EVENTS.has(p.name))) name = "Layout (forced by script)";
      }
      const parent = stack.at(-1);
      charge(parent ? parent.label : "(task itself)", -(e.end - e.ts));
      e.label = name;
      charge(name, e.end - e.ts);
      stack.push(e);
    };
    charge("(task itself)", task.end - task.ts);
    for (const e of inside) add(e);
    for (const [k, v] of self) all.set(k, (all.get(k) ?? 0) + v);
    const top = [...self]
      .filter(([, v]) => v >= 1000)
      .sort((a, b) => b[1] - a[1])
      .slice(0, 6)
      .map(([k, v]) => `${k} ${(v / 1000).toFixed(0)}`)
      .join(", ");
    const ms = ((task.end - task.ts) / 1000).toFixed(0).padStart(5);
    lines.push(`    ${ms} ms: ${top}; layout objects ${objects}`);
  }
  const total = [...all]
    .sort((a, b) => b[1] - a[1])
    .slice(0, 15)
    .map(([k, v]) => `    ${(v / 1000).toFixed(0).padStart(7)} ms  ${k}`)
    .join("\n");
  console.log(`trace: ${tasks.length} tasks over ${threshold} ms, self time in them:\n${total}`);
  console.log(`  by task (ms):\n${lines.join("\n")}`);
}

const conversationId = "11111111-1111-4111-8111-111111111111";
const longId = "22222222-2222-4222-8222-222222222222";
/** The calculus conversation; in open mode a second, older one whose last reply is the long text. */
function documentFor(mode, reply) {
  const conversations = [
    {
      id: conversationId,
      title: "Calculus",
      updated: 2,
      draft: "",
      attachments: [],
      messages: history(38),
    },
  ];
  if (mode === "open" || mode === "reopen") {
    const messages = history(38);
    messages.push(
      { ...messages[0], id: "00000000-0000-4000-8000-999999999998" },
      {
        ...messages[1],
        id: "00000000-0000-4000-8000-999999999999",
        text: reply,
      },
    );
    conversations.push({
      id: longId,
      title: "The whole topic",
      updated: 1,
      draft: "",
      attachments: [],
      messages,
    });
  }
  return {
    version: 1,
    current: conversationId,
    conversations,
    settings: { models: { openai: "bench-model" }, reduceMotion: true },
  };
}

// Cross-origin isolation gives the page's clock a resolution of microseconds instead of a tenth of a millisecond,
// which is about what a frame of the grammar stream costs.
const server = await serve(dist, 0, {
  "cross-origin-opener-policy": "same-origin",
  "cross-origin-embedder-policy": "require-corp",
});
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
const fmt = (ms) => `${ms.toFixed(2)} ms`;
const sum = (xs) => xs.reduce((a, b) => a + b, 0);
const sortedOf = (xs) => [...xs].sort((a, b) => a - b);
const quantile = (xs, q) => {
  const sorted = sortedOf(xs);
  return (
    sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] ?? 0
  );
};
const median = (xs) => sortedOf(xs)[xs.length >> 1] ?? 0;
const stats = (xs) =>
  `median ${fmt(quantile(xs, 0.5))}, p95 ${fmt(quantile(xs, 0.95))}, max ${fmt(Math.max(0, ...xs))}`;

/** One run: the figures the targets name, after printing the details. */
async function runOnce(mode, kb) {
  const reply = studyReply(kb * 1024);
  const page = await browser.newPage({ viewport: { width: 900, height: 720 } });
  // A grammar frame appends text and reads no layout: what it costs is the layout it leaves, tens of microseconds
  // without it.
  const withLayout = WITH_LAYOUT || mode === "grammar";
  try {
    await page.addInitScript(
      (on) => (window.__benchWithLayout = on),
      withLayout,
    );
    await page.addInitScript(
      (doc) => {
        const listeners = {};
        let pending = null;
        window.lumenHost = {
          invoke(name, args) {
            if (name === "load_state") return Promise.resolve(doc);
            if (name === "key_status") return Promise.resolve({ openai: true });
            if (name === "resize")
              return Promise.resolve({
                width: args.width,
                height: args.height,
              });
            if (name === "generate")
              return new Promise(
                (resolve) => (pending = { id: args.id, resolve }),
              );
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
              if (window.__benchWithLayout) void document.body.offsetHeight;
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
      },
      documentFor(mode, reply),
    );
    await page.goto(url);
    if (!(await page.evaluate(() => crossOriginIsolated)))
      throw new Error("the page is not cross-origin isolated: its timer would be too coarse");
    // Reply formatting loads after the first frame; the figures are for the real conversion, not its stand-in.
    await page.waitForFunction(
      () => performance.getEntriesByName("lumen-rich-ready").length > 0,
    );

    let cdp = null;
    let traced = false;
    const startProfile = async () => {
      if (TRACE && mode !== "chat" && mode !== "grammar") {
        await browser.startTracing(page, { categories: TRACE_CATEGORIES });
        traced = true;
      }
      if (!PROFILE) return;
      cdp = await page.context().newCDPSession(page);
      await cdp.send("Profiler.enable");
      await cdp.send("Profiler.setSamplingInterval", { interval: 250 });
      await cdp.send("Profiler.start");
    };
    const stopProfile = async () => {
      if (cdp) printProfile((await cdp.send("Profiler.stop")).profile);
      if (traced) printTrace(await browser.stopTracing());
      traced = false;
    };

    if (mode === "open" || mode === "reopen")
      return await openRun(page, reply, kb, startProfile, stopProfile, mode);
    if (mode === "burst" || mode === "burst-many")
      return await burstRun(page, reply, kb, mode, startProfile, stopProfile);

    if (mode === "chat") {
      await page.click('[data-action="chat"]');
      await page.fill("#draft", "Walk me through the whole topic.");
      await page.keyboard.press("Enter");
    } else {
      await page.click('[data-action="chat"]');
      await page.click('[data-action="grammar"]');
      await page.fill("#grammar-original", "Walk me thru the hole topic.");
      await page.click('[data-action="generate-grammar"]');
    }
    await page.waitForFunction(() => window.__bench.request() !== null);

    const deltas = [];
    for (let i = 0; i < reply.length; i += DELTA)
      deltas.push(reply.slice(i, i + DELTA));
    await startProfile();
    const lastStep = [...reply.matchAll(/## (Step \d+)/g)].at(-1)[1];
    const result = await page.evaluate(
      async ([pieces, framePerDelta, lastStep, mode]) => {
        const bench = window.__bench;
        const { listeners, request } = bench;
        const id = request().id;
        const earlier = document.querySelector(".message .bubble");
        if (earlier) earlier.__untouched = true;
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
        const shown =
          mode === "chat"
            ? [...document.querySelectorAll(".message.assistant .bubble")].at(
                -1,
              ).textContent
            : document.querySelector("#grammar-corrected").value;
        return {
          times,
          total,
          messages: document.querySelectorAll(".message").length,
          earlierKept:
            mode !== "chat" ||
            (document.querySelector(".message .bubble") === earlier &&
              earlier.__untouched === true),
          frames: bench.frames,
          lastShown: shown.includes(lastStep),
        };
      },
      [deltas, FRAME_PER_DELTA, lastStep, mode],
    );
    await stopProfile();

    const frames = result.frames;
    const q = Math.max(1, frames.length >> 2);
    const figures = {
      first: median(frames.slice(0, q)),
      last: median(frames.slice(-q)),
      p95: quantile(frames, 0.95),
      maxAfterFirst: Math.max(0, ...frames.slice(1)),
    };
    const handlerTotal = sum(result.times);
    const frameTotal = sum(frames);
    console.log(
      `page-render ${mode}: ${deltas.length} deltas of ${DELTA} chars, reply ${(reply.length / 1024).toFixed(1)} KB, ` +
        (mode === "chat" ? `${result.messages} messages on screen, ` : "") +
        (FRAME_PER_DELTA
          ? "a frame after every delta"
          : "deltas every few ms") +
        (withLayout ? ", frames timed with their layout" : ""),
    );
    console.log(`  delta handler: ${stats(result.times)}`);
    console.log(`  frame render (${frames.length} frames): ${stats(frames)}`);
    console.log(
      `    first quarter median ${fmt(figures.first)}, last quarter median ${fmt(figures.last)} ` +
        `(ratio ${(figures.last / figures.first).toFixed(2)}), longest after the first ${fmt(figures.maxAfterFirst)}`,
    );
    console.log(
      `  per delta, (handler + frames) / deltas: ${fmt((handlerTotal + frameTotal) / deltas.length)}; ` +
        `total handler ${fmt(handlerTotal)}, total frames ${fmt(frameTotal)}, wall time ${fmt(result.total)}`,
    );
    console.log(
      (mode === "chat"
        ? `  earlier messages left untouched: ${result.earlierKept ? "yes" : "NO"}; `
        : "  ") +
        `end of the text on screen: ${result.lastShown ? "yes" : "NO"}`,
    );
    return figures;
  } finally {
    await page.close();
  }
}

/** Waits until the page is idle: no frame callback asked for during half a second. */
const idle = (page) =>
  page.evaluate(
    () =>
      new Promise((resolve) => {
        let seen = -1;
        const check = () => {
          const now = window.__bench.frames.length;
          if (now === seen) return resolve();
          seen = now;
          setTimeout(check, 500);
        };
        check();
      }),
  );

/** Opens the conversation holding the long reply and times every task and frame callback until the page is idle. */
async function openRun(page, reply, kb, startProfile, stopProfile, mode) {
  const recent = page.locator(
    '.recent[aria-label="Open conversation: The whole topic"]',
  );
  await recent.waitFor();
  if (mode === "reopen") {
    // Opened once and shown whole, then back to the home view.
    await recent.click();
    await page.waitForFunction(() => {
      const bubble = [
        ...document.querySelectorAll(".message.assistant .bubble"),
      ].at(-1);
      return bubble && !bubble.classList.contains("streaming");
    });
    await page.waitForTimeout(1000);
    await page.click('[data-action="home"].icon');
    await recent.waitFor();
    await page.waitForTimeout(500);
  }
  await startProfile();
  await page.evaluate(() => {
    const bench = window.__bench;
    bench.tasks = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) bench.tasks.push(entry.duration);
    }).observe({ type: "longtask" });
    bench.recording = true;
  });
  const clicked = await page.evaluate(() => {
    const t0 = performance.now();
    document
      .querySelector('.recent[aria-label="Open conversation: The whole topic"]')
      .click();
    return performance.now() - t0;
  });
  await idle(page);
  const result = await page.evaluate(() => {
    const bench = window.__bench;
    bench.recording = false;
    const bubble = [
      ...document.querySelectorAll(".message.assistant .bubble"),
    ].at(-1);
    return {
      frames: bench.frames,
      tasks: bench.tasks,
      shown: bubble.textContent.length,
      blocks: bubble.querySelectorAll(".segment").length,
    };
  });
  await stopProfile();
  // Opening is a task of its own (the click's handler awaits before it renders), which the browser reports as a long
  // task when it is one: the longest task is the render of the opened conversation, the rest must stay short.
  const tasks = sortedOf(result.tasks).reverse();
  const figures = {
    first: tasks[0] ?? 0,
    last: median(result.frames.slice(-Math.max(1, result.frames.length >> 2))),
    p95: quantile([clicked, ...result.frames], 0.95),
    maxAfterFirst: Math.max(0, ...tasks.slice(1), ...result.frames),
  };
  console.log(
    `page-render ${mode}: a conversation of 40 messages whose last reply is ${(reply.length / 1024).toFixed(1)} KB ` +
      `(${result.blocks} blocks) opened from the home view` +
      (mode === "reopen" ? " for the second time" : ""),
  );
  console.log(
    `  the click's handler: ${fmt(clicked)}; ${result.frames.length} frame callbacks after it: ` +
      `${result.frames.length ? stats(result.frames) : "none"}`,
  );
  console.log(
    `  long tasks (over 50 ms) seen by the browser: ${tasks.length ? tasks.map((t) => t.toFixed(0)).join(", ") + " ms" : "none"}`,
  );
  return figures;
}

/** A reply that arrives as fast as the provider can send it: every delta at once (one, or many back to back), then
 * the end of the stream. Reports every long task until the page is idle and the reply shown whole, then, in a second
 * burst, how long a click on Stop made while the page converts waits before it reaches the backend. */
async function burstRun(page, reply, kb, mode, startProfile, stopProfile) {
  const pieces = [];
  if (mode === "burst") pieces.push(reply);
  else for (let i = 0; i < reply.length; i += 25) pieces.push(reply.slice(i, i + 25));
  const lastStep = [...reply.matchAll(/## (Step \d+)/g)].at(-1)[1];
  let stopBox = null;
  const send = async (finish) => {
    if ((await page.locator('.action[data-action="new"]').count()) === 0)
      await page.click('[data-action="home"].icon');
    await page.click('.action[data-action="new"]');
    const before = await page.evaluate(() => window.__bench.request()?.id);
    await page.fill("#draft", "Walk me through the whole topic.");
    await page.keyboard.press("Enter");
    await page.waitForFunction((before) => (window.__bench.request()?.id ?? before) !== before, before);
    // Where Stop is, found before the burst: finding it during one would wait for the page.
    stopBox = await page.locator('button.send[aria-label="Stop response"]').boundingBox();
    await page.evaluate(
      ([pieces, finish]) => {
        const bench = window.__bench;
        const { id, resolve } = bench.request();
        bench.tasks = [];
        bench.stopAt = 0;
        bench.recording = true;
        bench.started = performance.now();
        bench.when = [];
        new PerformanceObserver((list) => {
          for (const entry of list.getEntries()) {
            bench.tasks.push(entry.duration);
            bench.when.push([Math.round(entry.startTime - bench.started), Math.round(entry.duration)]);
          }
        }).observe({ type: "longtask" });
        // Each delta is a task of its own, queued at once, as events from a host that reads faster than the page.
        const channel = new MessageChannel();
        let next = 0;
        channel.port1.onmessage = () => {
          bench.listeners["generation-delta"]({ id, text: pieces[next++] });
          if (next < pieces.length) channel.port2.postMessage(0);
          else if (finish) {
            bench.finishedAt = performance.now() - bench.started;
            resolve({ status: "complete" });
          }
        };
        channel.port2.postMessage(0);
      },
      [pieces, finish],
    );
  };

  await startProfile();
  await send(true);
  await idle(page);
  await stopProfile();
  const ended = await page.evaluate((lastStep) => {
    const bench = window.__bench;
    bench.recording = false;
    const bubble = [...document.querySelectorAll(".message.assistant .bubble")].at(-1);
    return {
      when: bench.when,
      finishedAt: bench.finishedAt,
      tasks: bench.tasks,
      frames: bench.frames.splice(0),
      whole: !bubble.classList.contains("streaming") && bubble.textContent.includes(lastStep),
    };
  }, lastStep);

  // Stop, clicked 100 ms into a burst that does not end by itself: from sending the click to the stop call.
  await page.evaluate(() => {
    const bench = window.__bench;
    const invoke = window.lumenHost.invoke;
    window.lumenHost.invoke = (name, args) => {
      if (name === "stop" && !bench.stopAt) bench.stopAt = Date.now();
      if (name === "stop") bench.request().resolve({ status: "stopped" });
      return invoke(name, args);
    };
  });
  await send(false);
  await new Promise((resolve) => setTimeout(resolve, 100));
  // The click is sent as a person's would be, whatever the page is doing; the wall clock is the one both sides share.
  const clickedAt = Date.now();
  await page.mouse.click(stopBox.x + stopBox.width / 2, stopBox.y + stopBox.height / 2);
  await page.waitForFunction(() => window.__bench.stopAt > 0, null, { timeout: 120000 });
  const stop = (await page.evaluate(() => window.__bench.stopAt)) - clickedAt;
  await idle(page);

  const tasks = sortedOf(ended.tasks).reverse();
  console.log(
    `page-render ${mode}: a ${(reply.length / 1024).toFixed(1)} KB reply in ${pieces.length} ` +
      `${pieces.length === 1 ? "delta" : "deltas sent back to back"}, then its end`,
  );
  console.log(
    `  long tasks (over 50 ms) until idle: ${tasks.length ? tasks.map((t) => t.toFixed(0)).join(", ") + " ms" : "none"}; ` +
      `${ended.frames.length} frame callbacks: ${stats(ended.frames)}; ` +
      `reply shown whole: ${ended.whole ? "yes" : "NO"}`,
  );
  console.log(`  Stop clicked during a burst: ${fmt(stop)} from the click to the stop call`);
  if (process.env.BENCH_DEBUG) console.log(JSON.stringify({ finishedAt: ended.finishedAt, when: ended.when }));
  return {
    first: tasks[0] ?? 0,
    last: stop,
    p95: quantile(ended.frames, 0.95),
    maxAfterFirst: Math.max(0, ...tasks, ...ended.frames),
    burst: true,
  };
}

const summary = [];
try {
  for (const mode of MODES) {
    for (const kb of SIZES) {
      const figures = await runOnce(mode, kb);
      summary.push({ mode, kb, ...figures });
    }
  }
} finally {
  await browser.close();
  server.closeAllConnections();
  server.close();
}
console.log(
  "\nsummary (targets: last/first quarter median <= 1.2, p95 <= 8 ms, no frame over 50 ms after the first)",
);
console.log(
  "  mode     size    first q   last q   ratio   p95       longest after first  (open: first q = its longest task over 50 ms)",
);
for (const r of summary) {
  if (r.burst) {
    console.log(
      `  ${r.mode.padEnd(10)} ${String(r.kb).padStart(3)} KB  longest task ${r.first ? fmt(r.first) : "none > 50 ms"}, ` +
        `Stop ${fmt(r.last)} (targets: no task over 50 ms, Stop within 100 ms)`,
    );
    continue;
  }
  const opening = r.mode === "open" || r.mode === "reopen";
  const ratio = opening ? "   -  " : (r.last / r.first).toFixed(2).padStart(6);
  // The browser reports only tasks over 50 ms: an opening without one has no figure for its first task.
  const first = opening ? (r.first ? `task ${fmt(r.first)}` : "none > 50 ms") : fmt(r.first);
  console.log(
    `  ${r.mode.padEnd(8)} ${String(r.kb).padStart(3)} KB  ${first.padStart(9)} ${fmt(r.last).padStart(9)} ${ratio}  ` +
      `${fmt(r.p95).padStart(9)} ${fmt(r.maxAfterFirst).padStart(10)}`,
  );
}
