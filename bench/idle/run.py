#!/usr/bin/env python3
"""Idle CPU of the real app: once the home view is drawn and the start has settled, the CPU time that all of Lumen's
processes (the program, its web engine's processes, any native helper) use over a quiet window, as a share of one
core, with the panel open (home view) and collapsed to the compact island; then the same with reduced motion, and
the minimal WebKitGTK program (one window, one web view, a still inline page) as the engine's own idle floor. The
private X server's time is shown beside each, since painting reaches the screen through it.

Usage: bench/idle/run.py [path/to/lumen] [seconds] [repeats]   (default: the release build, 10 s, 2 repeats)
LUMEN_BENCH_COMPOSITOR=picom (or picom-glx, xcompmgr) measures under Openbox and that compositor.
"""
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '../app'))
import lumen_app  # noqa: E402

lumen_app.ensure_private_desktop(os.path.abspath(__file__))

binary = sys.argv[1] if len(sys.argv) > 1 else lumen_app.DEFAULT_BINARY
window = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 2
minimal = lumen_app.MINIMAL_BINARY
SETTLE = 3.0  # seconds after the first frame: fonts, caches and the first island move are done by then
TARGET = 3.0  # per cent of one core

HOME_DRAWN = ('const m = performance.getEntriesByName("lumen-home-drawn")[0];'
              'return m ? performance.timeOrigin + m.startTime : 0;')


def busy_share(root_pid, seconds):
    """Per cent of one core used by `root_pid` and its descendants over `seconds`, and by the X server meanwhile."""
    xvfb = lumen_app.x_server_pid()
    tree = lumen_app.descendants(root_pid)
    before = {pid: lumen_app.cpu_seconds(pid) for pid, _ in tree}
    x_before = lumen_app.cpu_seconds(xvfb) if xvfb else 0.0
    began = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - began
    # Processes that appeared meanwhile count from zero.
    tree = lumen_app.descendants(root_pid)
    each = {}
    for pid, name in tree:
        # The program itself is named after its file; its helpers by the engine.
        label = name if pid != root_pid else 'program'
        each[label] = each.get(label, 0.0) + 100 * (lumen_app.cpu_seconds(pid) - before.get(pid, 0.0)) / elapsed
    x_used = (lumen_app.cpu_seconds(xvfb) - x_before) if xvfb else 0.0
    return sum(each.values()), 100 * x_used / elapsed, each


def measure(driver, program, states):
    """Starts `program` once and measures each state in turn: (label, page script putting it there or None)."""
    folder = tempfile.mkdtemp(prefix='lumen-idle-')
    data = os.path.join(folder, 'data')
    session = lumen_app.start(driver, program, data)
    results = {}
    try:
        pid = lumen_app.lumen_pid(data)
        session.wait_for(HOME_DRAWN, 30)
        for label, script in states:
            if script:
                session.run(script)
            time.sleep(SETTLE)
            results[label] = busy_share(pid, window)
    finally:
        session.close()
        shutil.rmtree(folder, ignore_errors=True)
    return results


# A click from the page itself: the pointer stays where it is (off the island), as when the student looks away. A
# render sets the root's reduce-motion class from the settings, so the class is added after the click that renders.
COLLAPSE = 'document.querySelector("[data-action=collapse]").click();'
EXPAND = 'document.querySelector("#lumen-shell.compact").click();'
REDUCE = 'document.documentElement.classList.add("reduce-motion");'

driver = lumen_app.webdriver()
runs = {}
try:
    for _ in range(repeats):
        for program, states in (
            (binary, [('panel open (home)', None), ('compact island', COLLAPSE),
                      ('panel open, reduced motion', EXPAND + REDUCE), ('compact, reduced motion', COLLAPSE + REDUCE)]),
            (minimal, [('minimal WebKitGTK program', None)]),
        ):
            for label, figures in measure(driver, program, states).items():
                runs.setdefault(label, []).append(figures)
finally:
    driver.stop()

print(f'lumen {binary} at {lumen_app.git_describe()}: idle CPU over {window:.0f} s after {SETTLE:.0f} s of settling, '
      f'{repeats} starts, {lumen_app.desktop_label()}')
floor = statistics.median(own for own, _, _ in runs['minimal WebKitGTK program'])
for label, figures in runs.items():
    own = statistics.median(f[0] for f in figures)
    x_server = statistics.median(f[1] for f in figures)
    each = ', '.join(f'{f[0]:.2f}' for f in figures)
    names = sorted({n for f in figures for n in f[2]})
    split = ', '.join(f'{n} {statistics.median(f[2].get(n, 0.0) for f in figures):.2f}' for n in names)
    line = f'{label}: {own:.2f} % of one core (runs: {each}; by process: {split}; X server {x_server:.2f} %)'
    if not label.startswith('minimal'):
        line += f'; {own / TARGET:.2f}x the {TARGET:.0f} % target, {own - floor:+.2f} points over the minimal program'
    print(line)
