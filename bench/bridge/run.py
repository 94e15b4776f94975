#!/usr/bin/env python3
"""The bridge between the page and the backend on the Windows program's path (lumen.exe under Wine, its page in
Chromium standing in for WebView2, tests/e2e/host_windows.py) beside the Linux program's (WebKitGTK), in one run.

For each host, started through tests/e2e/hosts.py:
- a history of MEGABYTES (40 by default) on disk: `load_state` called through the page's bridge, timed in the page
  from the call to its settling, and the in-app save of one edit, timed by the page from its save timer firing to
  `state.json` renamed (its `lumen-save` measure), ROUNDS each; the first save sends the whole document (the host
  holds no pieces of an earlier one yet), the later ones only what changed, so the first is given apart, beside the
  same program's backend alone saving the whole document through its headless host (`--headless`, under Wine for
  lumen.exe), timed from the request line written to the answer line read;
- a reply of PIECES pieces streamed from a mock model server on 127.0.0.1 (tests/e2e/mock_provider.py), one every
  INTERVAL seconds: each piece's delay from the server's write to the page's `generation-delta` listener (the wall
  clock on both sides, the page's matched to this script's over the quickest of 20 round trips), and the CPU of
  Lumen's own process per piece beyond what it uses idle over the same time just before. On the Windows path the
  stand-in runtime's frames pass through the test's relay to Chromium (backend/tests/windows/chromium_webview.py),
  so its figures hold that relay's cost as well as lumen.exe's and Wine's.
The figures that travel are the ratios Windows ÷ Linux: the absolute times under Wine say little.

Usage: bench/bridge/run.py [--linux path/to/lumen] [--windows path/to/lumen.exe] [--rounds N] [--megabytes N]
                           [--pieces N] [--interval SECONDS]
(default: the release build and the windows-cross build, 5 rounds, 40 MB, 300 pieces every 0.02 s)
"""
import argparse
import json
import os
import re
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '../app'))
import lumen_app  # noqa: E402

lumen_app.ensure_private_desktop(os.path.abspath(__file__))

parser = argparse.ArgumentParser()
parser.add_argument('--linux', default=lumen_app.DEFAULT_BINARY)
parser.add_argument('--windows', default=os.path.join(lumen_app.ROOT, 'build/windows-cross/backend/lumen.exe'))
parser.add_argument('--rounds', type=int, default=5)
parser.add_argument('--megabytes', type=int, default=40)
parser.add_argument('--pieces', type=int, default=300)
parser.add_argument('--interval', type=float, default=0.02)
options = parser.parse_args()
os.environ['LUMEN_BINARY'] = os.path.abspath(options.linux)
os.environ['LUMEN_EXE'] = os.path.abspath(options.windows)
os.environ.setdefault('LUMEN_WINDOWS_BUILD', os.path.dirname(os.path.dirname(os.environ['LUMEN_EXE'])))
os.environ.setdefault('WINEDEBUG', '-all')

import hosts  # noqa: E402  (tests/e2e, on the path lumen_app set)
from mock_provider import MockProvider  # noqa: E402

SHELL_HAS = 'return document.getElementById("lumen-shell").classList.contains(arguments[0])'
LAST_SAVE = ('const m = performance.getEntriesByName("lumen-save")[0];'
             'return arguments.length === 0 ? (m ? m.startTime : -1)'
             ' : m && m.startTime !== arguments[0] ? m.duration : null;')


def own_process(host, lumen):
    """Lumen's own process: the GTK program, or the Wine process running lumen.exe (its command line names the
    program and the data folder as Windows sees it)."""
    if host.name == 'linux':
        return lumen.pid()
    import chromium_webview
    wanted = chromium_webview.windows_path(lumen.data).encode()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        for entry in filter(str.isdigit, os.listdir('/proc')):
            try:
                with open(f'/proc/{entry}/cmdline', 'rb') as f:
                    argv = f.read().split(b'\0')
            except OSError:
                continue
            if wanted in argv and any(a.lower().endswith(b'lumen.exe') for a in argv):
                return int(entry)
        time.sleep(0.05)
    raise RuntimeError('the lumen.exe process was not found')


def open_draft(s):
    # Lumen starts on Home, open; only a compact island is clicked open (the open panel's middle is a control).
    if s.run(SHELL_HAS, 'compact'):
        s.click('#lumen-shell')
    s.wait_for('return !!document.getElementById("draft")', 30)


def big_history(host, folder, text):
    data = os.path.join(folder, f'{host.name}-big')
    os.makedirs(data)
    with open(os.path.join(data, 'state.json'), 'w', encoding='utf-8') as f:
        f.write(text)
    lumen = host.start(data, timeout=120)
    loads, saves = [], []
    try:
        s = lumen.session
        s.wait_for('return performance.getEntriesByName("lumen-home-drawn").length > 0', 180)
        for _ in range(options.rounds):
            loads.append(s.run_async(
                'const done = arguments[arguments.length - 1]; const t = performance.now();'
                'window.lumenHost.invoke("load_state", {}).then(() => done(performance.now() - t),'
                ' (e) => done(String(e)));', timeout=180))
            if not isinstance(loads[-1], (int, float)):
                raise RuntimeError(f'load_state failed on {host.name}: {loads[-1]}')
        open_draft(s)
        for _ in range(options.rounds):
            before = s.run(LAST_SAVE)
            s.type_into('#draft', 'x')
            saves.append(s.wait_for(LAST_SAVE, 180, before))
        # The last keystroke is on disk: the saves timed were real ones.
        shown = s.run('return document.getElementById("draft").value')
        deadline = time.monotonic() + 60
        while True:
            with open(os.path.join(data, 'state.json'), encoding='utf-8') as f:
                saved = json.load(f)
            if next(c for c in saved['conversations'] if c['id'] == saved['current'])['draft'] == shown:
                break
            if time.monotonic() > deadline:
                raise RuntimeError(f'{host.name}: state.json never held the draft {shown!r}')
            time.sleep(0.2)
    finally:
        lumen.stop()
    return loads, saves


def backend_saves(host, folder, text):
    """The program's backend alone saving the whole document, in ms."""
    data = os.path.join(folder, f'{host.name}-headless')
    if host.name == 'linux':
        return lumen_app.headless_saves(host.binary, data, text.encode(), options.rounds)
    import chromium_webview
    return lumen_app.headless_saves(host.binary, data, text.encode(), options.rounds,
                                    program=[shutil.which('wine') or 'wine'],
                                    folder_name=chromium_webview.windows_path(data))


def streamed_reply(host, folder, mock):
    data = os.path.join(folder, f'{host.name}-stream')
    os.makedirs(data)
    with open(os.path.join(data, 'state.json'), 'w', encoding='utf-8') as f:
        json.dump({'version': 1, 'current': 'c-1',
                   'conversations': [{'id': 'c-1', 'title': 'New conversation', 'updated': 1733000000000, 'draft': '',
                                      'attachments': [], 'messages': []}],
                   'settings': {'provider': 'ollama', 'models': {'ollama': 'llama-mock'},
                                'endpoints': {'ollama': mock.url}}}, f)
    mock.reply_pieces = [f'step {i}. ' for i in range(options.pieces)]
    mock.piece_delay = options.interval
    lumen = host.start(data)
    try:
        s = lumen.session
        s.wait_for('return performance.getEntriesByName("lumen-home-drawn").length > 0', 60)
        open_draft(s)
        pid = own_process(host, lumen)
        s.run('window.__arrivals = []; window.lumenHost.listen("generation-delta", (p) =>'
              ' window.__arrivals.push([performance.timeOrigin + performance.now(), String(p.text)]));')
        span = options.pieces * options.interval
        idle_from = lumen_app.cpu_seconds(pid)
        time.sleep(span)
        idle = lumen_app.cpu_seconds(pid) - idle_from
        s.type_into('#draft', 'Explain it step by step')
        busy_from = lumen_app.cpu_seconds(pid)
        started = time.monotonic()
        s.click('button.send')
        s.wait_for(SHELL_HAS, 15, 'busy')
        s.wait_for('return !document.getElementById("lumen-shell").classList.contains("busy")', span * 4 + 60)
        busy = lumen_app.cpu_seconds(pid) - busy_from
        took = time.monotonic() - started
        arrivals = s.run('return window.__arrivals')
        offset, uncertainty = clock_offset(s)
    finally:
        lumen.stop()
    with mock.lock:
        sent = list(mock.sent_at)
    if len(sent) != options.pieces:
        raise RuntimeError(f'{host.name}: the server wrote {len(sent)} pieces of {options.pieces}')
    # A delta can carry several pieces (read together); each is delayed until the delta holding it arrives.
    delays = []
    for arrived, text in arrivals:
        for index in re.findall(r'step (\d+)\. ', text):
            delays.append(arrived - offset - sent[int(index)] * 1000)
    if len(delays) != options.pieces:
        raise RuntimeError(f'{host.name}: the page heard {len(delays)} pieces of {options.pieces}')
    # Lumen's own CPU beyond idle, spread over the pieces; the idle share is scaled to the stream's length.
    per_piece = max(0.0, busy - idle * took / span) / options.pieces * 1e6
    return delays, per_piece, len(arrivals), uncertainty


def clock_offset(s, samples=20):
    """The page's wall clock minus this script's, in ms, from the quickest of `samples` round trips, and half that
    round trip (the offset's uncertainty)."""
    best = None
    for _ in range(samples):
        before = time.time() * 1000
        page = s.run('return performance.timeOrigin + performance.now()')
        after = time.time() * 1000
        if best is None or after - before < best[1] * 2:
            best = (page - (before + after) / 2, (after - before) / 2)
    return best


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, round(share * (len(ordered) - 1)))]


med = statistics.median
linux, windows = hosts.LinuxHost(), hosts.windows_host()
print(f'Linux {os.environ["LUMEN_BINARY"]}, Windows {os.environ["LUMEN_EXE"]} at {lumen_app.git_describe()}, '
      f'{lumen_app.desktop_label()}, {options.rounds} rounds')
document = lumen_app.homework_document(options.megabytes << 20)
text = json.dumps(document, ensure_ascii=False, separators=(',', ':'))
folder = tempfile.mkdtemp(prefix='lumen-bridge-')
results = {}
try:
    with MockProvider() as mock:
        for host in (linux, windows):
            loads, saves = big_history(host, folder, text)
            alone = backend_saves(host, folder, text)
            delays, per_piece, deltas, uncertainty = streamed_reply(host, folder, mock)
            results[host.name] = (loads, saves, delays, per_piece, uncertainty, alone)
            print(f'{host.name}: {len(text.encode()) / 1048576:.1f} MiB load {lumen_app.summary(loads)} ms, first '
                  f'save {saves[0]:.1f} ms (the backend alone: {lumen_app.summary(alone)} ms, the first save '
                  f'{saves[0] / med(alone):.2f}x that), later saves {lumen_app.summary(saves[1:])} ms; '
                  f'{options.pieces} pieces in {deltas} deltas, delay median {med(delays):.2f} ms, p99 '
                  f'{percentile(delays, 0.99):.2f} ms (clocks matched to ±{uncertainty:.2f} ms), Lumen\'s CPU {per_piece:.1f} µs a piece')
finally:
    shutil.rmtree(folder, ignore_errors=True)

l_loads, l_saves, l_delays, l_cpu, l_match, l_alone = results['linux']
w_loads, w_saves, w_delays, w_cpu, _, w_alone = results['windows']
print('Windows ÷ Linux:')
print(f'  load through the page {med(w_loads) / med(l_loads):.2f}x, first save (the whole document) '
      f'{w_saves[0] / l_saves[0]:.2f}x (the backend alone {med(w_alone) / med(l_alone):.2f}x), later saves of one '
      f'edit {med(w_saves[1:]) / med(l_saves[1:]):.2f}x')
# A median delay within the clocks' match says only that it is small: its ratio would be noise.
median_ratio = (f'{med(w_delays) / med(l_delays):.2f}x' if med(l_delays) > 2 * l_match else
                f'not meaningful (Linux {med(l_delays):.2f} ms is within its clocks\' match of ±{l_match:.2f} ms)')
print(f'  delay a piece: median {median_ratio}, p99 {percentile(w_delays, 0.99) / percentile(l_delays, 0.99):.2f}x; '
      f'Lumen\'s CPU a piece {w_cpu / l_cpu if l_cpu else float("nan"):.2f}x')
