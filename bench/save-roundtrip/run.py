#!/usr/bin/env python3
"""Saving and loading a big document in the real app, beside the backend alone in the same run.

For 10 MB and 40 MB documents: the real app starts on a data folder holding the document; `load_state` is called
through the page's bridge and timed in the page; then each save is started by typing one character into the draft,
and timed by the page from its save timer firing to the promise settling with `state.json` renamed (the page's
`lumen-save` measure, which also tells how long the page took to serialise the document and how many conversations'
texts it reused), while a frame loop in the page records the longest gap between frames; the same loop runs for a
second with no save first, for the gaps the page has anyway. The same document is then saved and loaded through the
headless host, timed from the request line written to the reply line read, beside the I/O floor of each save (write
the same bytes to a new file with the same flushing, copy the old file to a backup, rename, flush the folder).

Usage: bench/save-roundtrip/run.py [path/to/lumen] [rounds]   (default: the release build, 5 rounds)
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '../app'))
import lumen_app  # noqa: E402

lumen_app.ensure_private_desktop(os.path.abspath(__file__))

binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else lumen_app.DEFAULT_BINARY)
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5

FRAME_LOOP = """
window.__frames = {last: performance.now(), worst: 0, running: true};
const tick = (t) => {
  const f = window.__frames;
  if (!f.running) return;
  f.worst = Math.max(f.worst, t - f.last);
  f.last = t;
  requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
"""


def in_app(document_text, data):
    os.makedirs(data)
    with open(os.path.join(data, 'state.json'), 'w', encoding='utf-8') as f:
        f.write(document_text)
    driver = lumen_app.webdriver()
    loads, saves, stalls, serialising, reused, load_stalls = [], [], [], [], [], []
    try:
        session = lumen_app.start(driver, binary, data)
        try:
            session.wait_for('return performance.getEntriesByName("lumen-home-drawn").length > 0', 60)
            for _ in range(rounds):
                session.run(FRAME_LOOP)
                loads.append(session.run_async(
                    'const done = arguments[arguments.length - 1]; const t = performance.now();'
                    'window.lumenHost.invoke("load_state", {}).then(() => done(performance.now() - t),'
                    ' (e) => done(-1));', timeout=120))
                time.sleep(0.2)
                load_stalls.append(session.run('window.__frames.running = false; return window.__frames.worst;'))
            session.click('#lumen-shell')
            session.wait_for('return !!document.getElementById("draft")', 30)
            # The same frame loop for a second with no save running: the gaps the page has anyway.
            session.run(FRAME_LOOP)
            time.sleep(1.0)
            idle_gap = session.run('window.__frames.running = false; return window.__frames.worst;')
            for i in range(rounds):
                before = session.run('const m = performance.getEntriesByName("lumen-save")[0];'
                                     'return m ? m.startTime : -1;')
                session.run(FRAME_LOOP)
                session.type_into('#draft', 'x')
                took, detail = session.wait_for(
                    'const m = performance.getEntriesByName("lumen-save")[0];'
                    'return m && m.startTime !== arguments[0] ? [m.duration, m.detail] : null;', 120, before)
                # A few frames after the save settles, so a stall caused by the save's reply is seen as well.
                time.sleep(0.2)
                worst = session.run('window.__frames.running = false; return window.__frames.worst;')
                saves.append(took)
                stalls.append(worst)
                serialising.append(detail['serialise'])
                reused.append(detail['reused'])
            # Every keystroke must reach the disk once the saves in flight have settled.
            shown = session.run('return document.getElementById("draft").value;')
            deadline = time.monotonic() + 30
            while True:
                with open(os.path.join(data, 'state.json'), encoding='utf-8') as f:
                    saved = json.load(f)
                draft = next(c for c in saved['conversations'] if c['id'] == saved['current'])['draft']
                if shown and draft == shown:
                    break
                if time.monotonic() > deadline:
                    raise RuntimeError(f'state.json holds the draft {draft!r}, the page shows {shown!r}')
                time.sleep(0.2)
        finally:
            session.close()
    finally:
        driver.stop()
    return loads, saves, stalls, serialising, reused, idle_gap, load_stalls


def headless(document_text, data):
    os.makedirs(data)
    # Bytes, encoded once: the pipe should cost no more than the page's POST does.
    process = subprocess.Popen([binary, '--headless', '--data-dir', data, '--keys', 'memory'], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE)
    saves, loads, floors = [], [], []
    try:
        request_id = 0

        def call(line):
            nonlocal request_id
            request_id += 1
            line = line.replace(b'"id":0', b'"id":%d' % request_id, 1)
            started = time.perf_counter()
            process.stdin.write(line)
            process.stdin.flush()
            while True:
                reply = process.stdout.readline()
                if not reply:
                    raise RuntimeError('the headless host ended')
                if reply.startswith(b'{"id":%d,' % request_id):
                    elapsed = (time.perf_counter() - started) * 1000
                    if b'"error"' in reply[:40]:
                        raise RuntimeError(reply[:200].decode(errors='replace'))
                    return elapsed

        save_line = ('{"id":0,"cmd":"save_state","args":{"state":' + document_text + '}}\n').encode()
        load_line = b'{"id":0,"cmd":"load_state","args":{}}\n'
        # One untimed round first, as in the app, where the boot's load comes before the timed calls.
        call(save_line)
        call(load_line)
        for _ in range(rounds):
            saves.append(call(save_line))
            loads.append(call(load_line))
            floors.append(io_floor(data))
    finally:
        process.stdin.close()
        process.wait(30)
    return saves, loads, floors


def io_floor(data):
    """The I/O floor of saving the state file's own bytes in its folder."""
    with open(os.path.join(data, 'state.json'), 'rb') as f:
        return lumen_app.io_floor(data, f.read())


print(f'lumen {binary} at {lumen_app.git_describe()}, {rounds} rounds per size')
for megabytes in (10, 40):
    document = lumen_app.homework_document(megabytes << 20)
    text = json.dumps(document, ensure_ascii=False, separators=(',', ':'))
    folder = tempfile.mkdtemp(prefix='lumen-save-')
    try:
        app_loads, app_saves, stalls, serialising, reused, idle_gap, load_stalls = in_app(text,
                                                                                         os.path.join(folder, 'app'))
        backend_saves, backend_loads, floors = headless(text, os.path.join(folder, 'headless'))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    med = statistics.median
    print(f'{len(text.encode()) / 1048576:.1f} MiB document')
    print(f'  save: app {med(app_saves):.1f} ms (timer fired -> renamed), backend alone {med(backend_saves):.1f} ms, '
          f'ratio {med(app_saves) / med(backend_saves):.2f}x; longest frame gap during a save: median '
          f'{med(stalls):.1f} ms, worst {max(stalls):.1f} ms (with no save running: {idle_gap:.1f} ms)')
    print(f'  of which the page serialising the document: median {med(serialising):.1f} ms (conversations whose '
          f'text was reused: {", ".join(str(n) for n in reused)} of {len(document["conversations"])})')
    print(f'  backend alone through its command path (headless host, request line -> answer line): save '
          f'{med(backend_saves):.1f} ms, I/O floor {med(floors):.1f} ms, ratio {med(backend_saves) / med(floors):.2f}x')
    print(f'  load: app {med(app_loads):.1f} ms (bridge call in the page), backend alone {med(backend_loads):.1f} ms, '
          f'ratio {med(app_loads) / med(backend_loads):.2f}x; longest frame gap during a load: median '
          f'{med(load_stalls):.1f} ms, worst {max(load_stalls):.1f} ms')
