#!/usr/bin/env python3
"""What a long-kept history costs the real app, for histories shaped like a school year's: Markdown and maths chat
text with about half the bytes Base64 images, generated from a fixed seed.

For each history (1, 10, 40, 100 MiB, and 5,000 short conversations):
- start-up to the drawn home view, as a ratio of the minimal WebKitGTK program started the same way, alternately, in
  the same run (bench/startup/minimal.c);
- the History list opened (the click's task to the frame after the list is in the page) and one search keystroke
  (the input event to the frame after the list last changed, debounce included), in ms;
- idle CPU of all of Lumen's processes with the list shown, in % of one core (and the web process's and Lumen's own
  shares of it);
- the web process's anonymous memory after the list was shown and left for Home, as a ratio of before it was opened
  from Home; then with the newest chat shown;
- the in-app save of one edit (the page's save timer firing to `state.json` renamed), as a ratio of the I/O floor of
  the same bytes (write them with the same flushing, copy the old file to a backup, rename, flush the folder), and as
  a ratio of the backend alone saving the same document through the headless host;
- `state.json` rewrites during a 10 s streamed reply from a local model server on 127.0.0.1, and Lumen's own process's
  CPU during it.

Usage: bench/growth/run.py [path/to/lumen] [--sizes 1,10,40,100,short] [--starts N] [--idle SECONDS] [--startup-only]
(default: the release build, sizes 1,10,short, 5 starts of each program, 5 s of idle)
"""
import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '../app'))
import lumen_app  # noqa: E402

lumen_app.ensure_private_desktop(os.path.abspath(__file__))

from mock_provider import MockProvider  # noqa: E402  (tests/e2e, on the path lumen_app set)

parser = argparse.ArgumentParser()
parser.add_argument('binary', nargs='?', default=lumen_app.DEFAULT_BINARY)
parser.add_argument('--sizes', default='1,10,short')
parser.add_argument('--starts', type=int, default=5)
parser.add_argument('--idle', type=float, default=5.0)
parser.add_argument('--startup-only', action='store_true', help='measure only start-up to home for each history')
options = parser.parse_args()
binary = os.path.abspath(options.binary)

from history import make_history  # noqa: E402  (beside this script)


# ---- readings -----------------------------------------------------------------------------------------------------

def web_process(pid):
    for child, name in lumen_app.descendants(pid):
        if name.startswith('WebKitWebProces'):
            return child
    raise RuntimeError('the web process was not found')


HOME_DRAWN = ('const m = performance.getEntriesByName("lumen-home-drawn")[0];'
              'return m ? performance.timeOrigin + m.startTime : 0;')


def start_once(driver, program, text):
    folder = tempfile.mkdtemp(prefix='lumen-growth-')
    data = os.path.join(folder, 'data')
    os.makedirs(data)
    if text is not None:
        with open(os.path.join(data, 'state.json'), 'wb') as f:
            f.write(text)
    session = lumen_app.start(driver, program, data)
    try:
        started = lumen_app.process_start_epoch(lumen_app.lumen_pid(data))
        return session.wait_for(HOME_DRAWN, 120) - started * 1000
    finally:
        session.close()
        shutil.rmtree(folder, ignore_errors=True)


def startup_ratio(text):
    driver = lumen_app.webdriver()
    times = {'lumen': [], 'minimal': []}
    failed = {'lumen': 0, 'minimal': 0}
    try:
        for run in range(options.starts):
            order = ['lumen', 'minimal'] if run % 2 == 0 else ['minimal', 'lumen']
            for name in order:
                program = binary if name == 'lumen' else lumen_app.MINIMAL_BINARY
                try:
                    times[name].append(start_once(driver, program, text if name == 'lumen' else None))
                except Exception as error:  # a start that never answered on a starved machine is reported
                    print(f'{name}: start {run + 1} failed: {error!r}', file=sys.stderr)
                    failed[name] += 1
    finally:
        driver.stop()
    for name, count in failed.items():
        if count:
            print(f'  {name}: {count} of {options.starts} starts did not answer (left out)')
    return statistics.median(times['lumen']) / statistics.median(times['minimal']), times


# In the page: the click's task to the frame after it (two frames: the first is the one the click's render lands in).
OPEN_HISTORY = """
const done = arguments[arguments.length - 1];
const t = performance.now();
document.querySelector('.actions [data-action="history"]').click();
requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - t)));
"""

# The input event to the first frame after the list last changed; the list is taken as settled once 400 ms pass
# with no change, so a debounced search is timed with its wait.
KEYSTROKE = """
const [query, done] = arguments;
let changed = false, lastPainted = -1, lastChange = -1;
const observer = new MutationObserver(() => { changed = true; lastChange = performance.now(); });
observer.observe(document.body, {childList: true, subtree: true, characterData: true, attributes: true});
const input = document.getElementById('history-search');
const t = performance.now();
input.value = query;
input.dispatchEvent(new Event('input', {bubbles: true}));
const frame = (now) => {
  if (changed) { changed = false; lastPainted = performance.now(); }
  const quiet = performance.now() - Math.max(lastChange, t);
  if (lastPainted >= 0 && quiet > 400) { observer.disconnect(); done(lastPainted - t); return; }
  if (performance.now() - t > 30000) { observer.disconnect(); done(-1); return; }
  requestAnimationFrame(frame);
};
requestAnimationFrame(frame);
"""


def rewrites_during(path, stop):
    """Counts the times `path` is replaced (a save renames a new file over it) until `stop` is set."""
    count, last = 0, None
    while not stop.is_set():
        try:
            stat = os.stat(path)
            key = (stat.st_ino, stat.st_mtime_ns)
        except OSError:
            key = None
        if last is not None and key != last:
            count += 1
        last = key
        time.sleep(0.005)
    return count


def in_app(text, mock, folder):
    data = os.path.join(folder, 'data')
    os.makedirs(data)
    document = json.loads(text)
    document['settings'] = {'provider': 'ollama', 'models': {'ollama': 'llama-mock'},
                            'endpoints': {'ollama': mock.url, 'lmstudio': 'http://127.0.0.1:1'}}
    content = json.dumps(document, ensure_ascii=False, separators=(',', ':')).encode()
    with open(os.path.join(data, 'state.json'), 'wb') as f:
        f.write(content)
    out = {}
    driver = lumen_app.webdriver()
    try:
        s = lumen_app.start(driver, binary, data)
        try:
            pid = lumen_app.lumen_pid(data)
            web = web_process(pid)
            s.wait_for('return performance.getEntriesByName("lumen-home-drawn").length > 0', 120)
            lumen_app.open_panel(s)
            if not s.run('return !!document.querySelector(\'.actions [data-action="history"]\')'):
                s.click('header [data-action="home"]')
            s.wait_for('return !!document.querySelector(\'.actions [data-action="history"]\')', 30)
            time.sleep(2)
            before = lumen_app.memory_kib(web)['RssAnon']
            out['open'] = s.run_async(OPEN_HISTORY, timeout=120)
            s.wait_for('return !!document.getElementById("history-search")', 60)
            keys = []
            for query in ('d', 'de', 'der', 'deri', ''):
                keys.append(s.run_async(KEYSTROKE, query, timeout=120))
            out['keystroke'] = statistics.median(keys[:-1])
            time.sleep(1)
            everything = [p for p, _ in lumen_app.descendants(pid)]
            cpu0 = {p: lumen_app.cpu_seconds(p) for p in everything}
            t0 = time.monotonic()
            time.sleep(options.idle)
            used = {p: lumen_app.cpu_seconds(p) - cpu0[p] for p in everything}
            took = time.monotonic() - t0
            out['idle'] = 100 * sum(used.values()) / took
            out['idle_web'] = 100 * used[web] / took
            out['idle_own'] = 100 * used[pid] / took
            # Back to the view the list was opened from, so what is measured is what the list left behind; then a
            # chat (the newest conversation, its maths typeset), which costs what any chat costs.
            s.click('header [data-action="home"]')
            s.wait_for('return !!document.querySelector(\'.actions [data-action="history"]\')', 60)
            time.sleep(3)
            home = lumen_app.memory_kib(web)['RssAnon']
            s.click('header [data-action="chat"]')
            s.wait_for('return !!document.getElementById("draft")', 60)
            time.sleep(3)
            chat = lumen_app.memory_kib(web)['RssAnon']
            out['memory'] = home / before
            out['memory_chat'] = chat / before
            out['memory_mib'] = (before / 1024, home / 1024, chat / 1024)
            # One edit's save, three times, each beside the floor of the bytes it wrote.
            saves, floors, serialising = [], [], []
            for _ in range(3):
                mark = s.run('const m = performance.getEntriesByName("lumen-save")[0]; return m ? m.startTime : -1;')
                s.type_into('#draft', 'x')
                took = s.wait_for('const m = performance.getEntriesByName("lumen-save")[0];'
                                  'return m && m.startTime !== arguments[0] ? [m.duration, m.detail.serialise] : null;',
                                  120, mark)
                saves.append(took[0])
                serialising.append(took[1])
                with open(os.path.join(data, 'state.json'), 'rb') as f:
                    written = f.read()
                floors.append(lumen_app.io_floor(folder, written))
            out['save'] = statistics.median(saves) / statistics.median(floors)
            out['save_ms'] = (statistics.median(saves), statistics.median(floors))
            out['serialise_ms'] = statistics.median(serialising)
            # The same document saved by the backend alone, through the headless host, for the in-app save's ratio.
            backend = lumen_app.headless_saves(binary, os.path.join(folder, 'headless'), written)
            out['backend_save_ms'] = statistics.median(backend)
            # A 10 s reply: the draft is cleared and sent, then the file is watched until the reply has ended and
            # its last save has landed.
            s.clear('#draft')
            s.type_into('#draft', 'Explain derivatives slowly')
            time.sleep(1)
            stop = threading.Event()
            counted = {}
            watcher = threading.Thread(target=lambda: counted.setdefault(
                'n', rewrites_during(os.path.join(data, 'state.json'), stop)))
            own0 = lumen_app.cpu_seconds(pid)
            t0 = time.monotonic()
            watcher.start()
            s.click('button.send')
            s.wait_for('return document.getElementById("lumen-shell").classList.contains("busy")', 30)
            s.wait_for('return !document.getElementById("lumen-shell").classList.contains("busy")', 60)
            took = time.monotonic() - t0
            own = lumen_app.cpu_seconds(pid) - own0
            time.sleep(1)
            stop.set()
            watcher.join()
            out['rewrites'] = counted['n']
            out['reply_s'] = took
            out['backend_cpu'] = 100 * own / took
        finally:
            s.close()
    finally:
        driver.stop()
    return out


print(f'lumen {binary} at {lumen_app.git_describe()}, {lumen_app.desktop_label()}, {options.starts} starts of each '
      f'program per history, {options.idle:.0f} s of idle')
with MockProvider() as mock:
    # About 10 s of reply: 66 pieces, 0.15 s apart.
    mock.reply_pieces = [f'Step {i}: the slope of $x^{i % 5 + 2}$ is **{i % 5 + 2}x**. ' for i in range(66)]
    for size in options.sizes.split(','):
        short = 5000 if size == 'short' else 0
        history = make_history(int(size) << 20 if not short else 0, short)
        text = json.dumps(history, ensure_ascii=False, separators=(',', ':')).encode()
        label = (f'{len(text) / 1048576:.1f} MiB, {len(history["conversations"]) - 1} conversations'
                 + (' (short)' if short else ''))
        ratio, times = startup_ratio(text)
        if options.startup_only:
            print(f'{label}:')
            print(f'  start-up to home / minimal program: {ratio:.2f}x (medians {statistics.median(times["lumen"]):.0f}'
                  f' / {statistics.median(times["minimal"]):.0f} ms; target <= 1.30x at 100 MiB)')
            sys.stdout.flush()
            continue
        folder = tempfile.mkdtemp(prefix='lumen-growth-')
        try:
            out = in_app(text, mock, folder)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        print(f'{label}:')
        print(f'  start-up to home / minimal program: {ratio:.2f}x (medians {statistics.median(times["lumen"]):.0f} / '
              f'{statistics.median(times["minimal"]):.0f} ms; target <= 1.30x at 100 MiB)')
        print(f'  History list opened: {out["open"]:.0f} ms (target <= 150 ms at 5,000); one search keystroke: '
              f'{out["keystroke"]:.0f} ms (target <= 50 ms)')
        print(f'  idle CPU, all processes, list shown: {out["idle"]:.1f} % of a core (target <= 3 %; the web process '
              f'{out["idle_web"]:.1f} %, Lumen\'s own {out["idle_own"]:.1f} %)')
        print(f'  web process anonymous memory after the list was left for Home / before it was opened from Home: '
              f'{out["memory"]:.2f}x ({out["memory_mib"][0]:.0f} -> {out["memory_mib"][1]:.0f} MiB; target <= 1.30x); '
              f'then the newest chat shown: {out["memory_chat"]:.2f}x ({out["memory_mib"][2]:.0f} MiB)')
        print(f'  save of one edit / I/O floor of the same bytes: {out["save"]:.2f}x '
              f'({out["save_ms"][0]:.1f} / {out["save_ms"][1]:.1f} ms; the page serialising {out["serialise_ms"]:.1f} ms)')
        print(f'  save of one edit in the app / the backend alone saving the same document: '
              f'{out["save_ms"][0] / out["backend_save_ms"]:.2f}x ({out["save_ms"][0]:.1f} / '
              f'{out["backend_save_ms"]:.1f} ms; target <= 1.30x)')
        print(f'  state.json rewrites during a {out["reply_s"]:.1f} s streamed reply: {out["rewrites"]} (target <= 5); '
              f'Lumen\'s own process CPU during it: {out["backend_cpu"]:.1f} %')
        sys.stdout.flush()
