#!/usr/bin/env python3
"""The largest history: one of about 1 GiB (bench/growth/history.py, the same fixed seed) loaded by the real app, then
one edit typed into the draft. Prints the peak resident memory of Lumen's own process and of its web process while
it loaded (VmHWM, beside the history's size), the start to the drawn home view, and how long the edit took to reach
`state.json` (the keystroke to the file holding it), or what the student saw instead.

Usage: bench/growth/huge.py [path/to/lumen] [--mib 1024] [--timeout SECONDS]   (default: the release build)
"""
import argparse
import json
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '../app'))
import lumen_app  # noqa: E402

lumen_app.ensure_private_desktop(os.path.abspath(__file__))

from history import make_history  # noqa: E402  (beside this script)

parser = argparse.ArgumentParser()
parser.add_argument('binary', nargs='?', default=lumen_app.DEFAULT_BINARY)
parser.add_argument('--mib', type=int, default=1024)
parser.add_argument('--timeout', type=float, default=600)
options = parser.parse_args()
binary = os.path.abspath(options.binary)

MARK = 'an edit typed into a history this size'


def peak_mib(pid):
    with open(f'/proc/{pid}/status') as f:
        for line in f:
            if line.startswith('VmHWM:'):
                return int(line.split()[1]) / 1024
    return 0.0


def web_process(pid):
    for child, name in lumen_app.descendants(pid):
        if name.startswith('WebKitWebProces'):
            return child
    return None


def wait_in_page(session, script, timeout):
    """Waits for `script` to answer something true, retrying while the page is too busy to answer the driver (a
    history this size keeps the page's thread for longer than one of the driver's calls waits)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            value = session.run(script)
        except (TimeoutError, OSError):
            continue
        if value:
            return value
        time.sleep(0.1)
    raise RuntimeError(f'timed out after {timeout:.0f} s waiting for: {script}')


def holds_edit(path):
    """Whether the saved file holds the edit: the open conversation is the last one, so its draft is near the end."""
    try:
        with open(path, 'rb') as f:
            f.seek(max(0, os.path.getsize(path) - (4 << 20)))
            return MARK.encode() in f.read()
    except OSError:
        return False


def main():
    folder = tempfile.mkdtemp(prefix='lumen-huge-')
    data = os.path.join(folder, 'data')
    os.makedirs(data)
    state = os.path.join(data, 'state.json')
    try:
        history = make_history(options.mib << 20)
        count = len(history['conversations']) - 1
        with open(state, 'w') as f:
            json.dump(history, f, ensure_ascii=False, separators=(',', ':'))
        del history
        size = os.path.getsize(state) / 1048576
        print(f'lumen {binary} at {lumen_app.git_describe()}, {lumen_app.desktop_label()}; '
              f'history {size:.0f} MiB, {count} conversations', flush=True)
        driver = lumen_app.webdriver()
        try:
            s = lumen_app.start(driver, binary, data)
            try:
                pid = lumen_app.lumen_pid(data)
                started = lumen_app.process_start_epoch(pid)
                web = web_process(pid)
                try:
                    drawn = wait_in_page(s, 'const m = performance.getEntriesByName("lumen-home-drawn")[0];'
                                         'return m ? performance.timeOrigin + m.startTime : 0;', options.timeout)
                except RuntimeError:
                    shown = s.run('return document.getElementById("lumen-shell")?.innerText.slice(0, 300) ?? ""')
                    print(f'  no home view after {options.timeout:.0f} s; peak resident memory: Lumen\'s own '
                          f'{peak_mib(pid):.0f} MiB, the web process {peak_mib(web):.0f} MiB; the page shows: '
                          f'{shown!r}', flush=True)
                    return
                print(f'  start to the drawn home view: {(drawn - started * 1000) / 1000:.1f} s')
                # The whole history, not only the home view, is in the page once it can be searched.
                wait_in_page(s, 'return document.readyState === "complete"', options.timeout)
                s.click('#lumen-shell')
                wait_in_page(s, 'return !document.getElementById("lumen-shell").classList.contains("compact")',
                             options.timeout)
                if not s.run('return !!document.querySelector(\'[data-action="freeze"].frozen\')'):
                    s.click('header [data-action="freeze"]')
                time.sleep(5)
                print(f'  peak resident memory while loading: Lumen\'s own {peak_mib(pid):.0f} MiB, the web process '
                      f'{peak_mib(web):.0f} MiB ({peak_mib(pid) / size:.2f}x and {peak_mib(web) / size:.2f}x the '
                      f'history)', flush=True)
                if not s.run('return !!document.getElementById("draft")'):
                    s.click('header [data-action="chat"]')
                wait_in_page(s, 'return !!document.getElementById("draft")', options.timeout)
                typed = time.monotonic()
                s.run('const d = document.getElementById("draft"); d.value = arguments[0];'
                      'd.dispatchEvent(new Event("input", {bubbles: true}));', MARK)
                deadline = typed + options.timeout
                while not holds_edit(state) and time.monotonic() < deadline:
                    time.sleep(0.05)
                if holds_edit(state):
                    print(f'  the edit on disk {time.monotonic() - typed:.1f} s after it was typed')
                else:
                    notice = s.run('return document.querySelector("#lumen-shell .notice")?.textContent ?? ""')
                    print(f'  the edit was not on disk after {options.timeout:.0f} s; the status line: {notice!r}')
                print(f'  peak resident memory by then: Lumen\'s own {peak_mib(pid):.0f} MiB, the web process '
                      f'{peak_mib(web):.0f} MiB')
            finally:
                s.close()
        finally:
            driver.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


main()
