// Idle CPU of the page in Chromium, the engine of the Windows host's web view: the built page with a fake host in a
// 760 × 650 window, and once it has settled, the CPU time of all of Chromium's processes over a quiet window as a
// share of one core, with the panel open (home view) and collapsed to the compact island; then the same with motion
// reduced, and a still page in the same browser as the engine's own idle floor. Headless, software rendering.
// Usage: node bench/idle/chromium.mjs [seconds] [repeats]   (default 10 s, 2 repeats)
// The page comes from LUMEN_PAGE_DIST, else page/dist (built when missing).
import { spawnSync } from "node:child_process";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const pageRoot = fileURLToPath(new URL("../../page/", import.meta.url));
const { chromium } = await import(join(pageRoot, "node_modules/playwright-core/index.mjs"));
const { serve } = await import(join(pageRoot, "scripts/serve.mjs"));

const WINDOW = Number(process.argv[2] ?? 10);
const REPEATS = Number(process.argv[3] ?? 2);
const SETTLE_MS = 3000; // fonts, the formatting libraries and the first island move are done by then
const TARGET = 3; // per cent of one core

const dist = process.env.LUMEN_PAGE_DIST || join(pageRoot, "dist");
if (!existsSync(join(dist, "lumen.html"))) {
  if (
    spawnSync(process.execPath, [join(pageRoot, "build.mjs"), dist], {
      stdio: "inherit",
    }).status !== 0
  )
    process.exit(1);
}

// ---- CPU time of a process tree, from /proc ---------------------------------------------------------------------

const TICKS = Number(spawnSync("getconf", ["CLK_TCK"]).stdout.toString()) || 100;

function processes() {
  const table = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      // The command name may hold spaces and parentheses: the fields start after the last ')'.
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      const type = /--type=([\w-]+)/.exec(readFileSync(`/proc/${name}/cmdline`, "utf8"));
      table.set(Number(name), {
        parent: Number(fields[1]),
        kind: type ? type[1] : "browser",
        cpu: (Number(fields[11]) + Number(fields[12])) / TICKS,
      });
    } catch {
      // gone meanwhile
    }
  }
  return table;
}

/** CPU seconds so far and kind of every process below this one (Chromium and its helpers), by pid. */
function chromiumCpu() {
  const table = processes();
  const below = (pid) => {
    for (let p = table.get(pid)?.parent; p; p = table.get(p)?.parent) {
      if (p === process.pid) return true;
    }
    return false;
  };
  const cpu = new Map();
  for (const [pid, info] of table) if (below(pid)) cpu.set(pid, info);
  return cpu;
}

async function busyShare(seconds) {
  const before = chromiumCpu();
  const began = performance.now();
  await new Promise((done) => setTimeout(done, seconds * 1000));
  const elapsed = (performance.now() - began) / 1000;
  const each = {};
  // Processes that appeared meanwhile count from zero.
  for (const [pid, { kind, cpu }] of chromiumCpu()) {
    const used = (100 * (cpu - (before.get(pid)?.cpu ?? 0))) / elapsed;
    each[kind] = (each[kind] ?? 0) + used;
  }
  return each;
}

// ---- the page and its host -----------------------------------------------------------------------------------

/** Runs in the page before its script: a host answering what the page asks at start with a few conversations. */
function fakeHost(doc) {
  window.lumenHost = {
    invoke(name, args) {
      if (name === "load_state") return Promise.resolve(doc);
      if (name === "resize") return Promise.resolve({ width: args.width, height: args.height });
      return Promise.resolve(null);
    },
    listen() {},
    focusWindow() {},
    onDragDrop() {},
  };
}

const uuid = (n) => `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`;
const doc = {
  version: 1,
  current: uuid(1),
  conversations: Array.from({ length: 6 }, (_, i) => ({
    id: uuid(i + 1),
    title: `Topic ${i + 1}`,
    updated: 1000 - i,
    draft: "",
    attachments: [],
    messages: [
      {
        id: uuid(100 + i),
        role: "user",
        text: `question ${i}`,
        attachments: [],
        status: "complete",
      },
    ],
  })),
  settings: {},
};

const server = await serve(dist, 0);
const url = `http://127.0.0.1:${server.address().port}/lumen.html`;
const still = `http://127.0.0.1:${server.address().port}/still.html`;
const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: [
    "--no-sandbox",
    "--disable-gpu",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
  ],
});

const COLLAPSE = () => document.querySelector("[data-action=collapse]").click();

async function measure(label, { reduced = false, compact = false, page: target = url }) {
  const context = await browser.newContext({
    viewport: { width: 760, height: 650 },
    reducedMotion: reduced ? "reduce" : "no-preference",
  });
  const page = await context.newPage();
  if (target === still) {
    await page.route(still, (route) =>
      route.fulfill({
        contentType: "text/html",
        body: "<!doctype html><title>still</title><p>A still page.</p>",
      }),
    );
  }
  await page.addInitScript(fakeHost, doc);
  await page.goto(target);
  if (target === url) {
    await page.waitForSelector("#lumen-shell header");
    if (compact) {
      await page.evaluate(COLLAPSE);
      await page.waitForSelector("#lumen-shell.compact");
    }
  }
  await new Promise((done) => setTimeout(done, SETTLE_MS));
  const each = await busyShare(WINDOW);
  await context.close();
  return each;
}

const runs = new Map();
try {
  for (let r = 0; r < REPEATS; r++) {
    for (const [label, options] of [
      ["panel open (home)", {}],
      ["compact island", { compact: true }],
      ["panel open, reduced motion", { reduced: true }],
      ["compact, reduced motion", { reduced: true, compact: true }],
      ["still page", { page: still }],
    ]) {
      const each = await measure(label, options);
      runs.set(label, [...(runs.get(label) ?? []), each]);
    }
  }
} finally {
  await browser.close();
  server.closeAllConnections();
  server.close();
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const version = spawnSync("/usr/bin/chromium", ["--version"]).stdout.toString().trim();
console.log(
  `page ${dist} in ${version}, 760 × 650, headless: idle CPU of all of Chromium's processes over ${WINDOW} s after ` +
    `${SETTLE_MS / 1000} s of settling, ${REPEATS} runs`,
);
const total = (each) => Object.values(each).reduce((a, b) => a + b, 0);
const floor = median(runs.get("still page").map(total));
for (const [label, figures] of runs) {
  const shares = figures.map(total);
  const own = median(shares);
  const kinds = [...new Set(figures.flatMap(Object.keys))].sort();
  const split = kinds.map((k) => `${k} ${median(figures.map((f) => f[k] ?? 0)).toFixed(2)}`).join(", ");
  let line = `${label}: ${own.toFixed(2)} % of one core (runs: ${shares.map((s) => s.toFixed(2)).join(", ")}; by process: ${split})`;
  if (label !== "still page") {
    line += `; ${(own / TARGET).toFixed(2)}x the ${TARGET} % target, ${(own - floor >= 0 ? "+" : "") + (own - floor).toFixed(2)} points over the still page`;
  }
  console.log(line);
}
