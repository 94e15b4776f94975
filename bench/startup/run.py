#!/usr/bin/env python3
"""Start-up of the real app: from the process starting to the first painted frame of the loaded home view (the page's
`lumen-home-drawn` mark), median of several cold starts under Xvfb; then the resident memory of the Lumen process
once idle, beside its web engine helpers (which the figure does not count).

Usage: bench/startup/run.py [path/to/lumen] [runs]   (default: the release build, 15 runs)
"""
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '../app'))
import lumen_app  # noqa: E402

lumen_app.ensure_private_desktop(os.path.abspath(__file__))

binary = sys.argv[1] if len(sys.argv) > 1 else lumen_app.DEFAULT_BINARY
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 15

driver = lumen_app.webdriver()
from_process, from_request, memory = [], [], []
helpers = []
try:
    for run in range(runs):
        folder = tempfile.mkdtemp(prefix='lumen-startup-')
        data = os.path.join(folder, 'data')
        requested = time.time()
        session = lumen_app.start(driver, binary, data)
        try:
            pid = lumen_app.lumen_pid(data)
            started = lumen_app.process_start_epoch(pid)
            drawn = session.wait_for(
                'const m = performance.getEntriesByName("lumen-home-drawn")[0];'
                'return m ? performance.timeOrigin + m.startTime : 0;', 30)
            from_process.append(drawn - started * 1000)
            from_request.append(drawn - requested * 1000)
            if run == runs - 1:
                # Idle: the first start's one-off work (caches, fonts) has settled.
                time.sleep(3)
                memory.append(lumen_app.memory_kib(pid))
                helpers = [(name, lumen_app.memory_kib(child)['VmRSS']) for child, name in lumen_app.children(pid)
                           if name.startswith('WebKit')]
        finally:
            session.close()
            shutil.rmtree(folder, ignore_errors=True)
finally:
    driver.stop()

print(f'lumen {binary} at {lumen_app.git_describe()}, {runs} cold starts under Xvfb')
print(f'process start -> home drawn (ms): {lumen_app.summary(from_process)}')
print(f'session request -> home drawn (ms, includes WebKitWebDriver): {lumen_app.summary(from_request)}')
m = memory[-1]
print(f'Lumen process when idle: VmRSS {m["VmRSS"] / 1024:.1f} MiB (anonymous {m["RssAnon"] / 1024:.1f}, '
      f'file-backed {m["RssFile"] / 1024:.1f}, shared {m["RssShmem"] / 1024:.1f}); proportional '
      f'{m["Pss"] / 1024:.1f} MiB (anonymous {m["Pss_Anon"] / 1024:.1f}, file-backed {m["Pss_File"] / 1024:.1f})')
for name, rss in helpers:
    print(f'  web engine helper {name}: VmRSS {rss / 1024:.1f} MiB (not counted)')
