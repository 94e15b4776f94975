#!/usr/bin/env python3
"""Start-up of the real app against the engine's floor: from the process starting to the first painted frame of the
loaded home view (the page's `lumen-home-drawn` mark), median of several cold starts under Xvfb, beside the minimal
WebKitGTK program (bench/startup/minimal.c: one window, one web view, an inline page setting the same mark) started
the same way, alternately, in the same run; then the memory of each process once idle (Lumen's own process against
the minimal one's, and their web engine processes beside them). Figures are given as ratios of the minimal
program's.

Usage: bench/startup/run.py [path/to/lumen] [runs]   (default: the release build, 15 runs each)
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
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
PROGRAMS = {'lumen': binary, 'minimal': lumen_app.MINIMAL_BINARY}

HOME_DRAWN = ('const m = performance.getEntriesByName("lumen-home-drawn")[0];'
              'return m ? performance.timeOrigin + m.startTime : 0;')


def start_once(driver, program, measure_memory):
    folder = tempfile.mkdtemp(prefix='lumen-startup-')
    data = os.path.join(folder, 'data')
    requested = time.time()
    session = lumen_app.start(driver, program, data)
    try:
        pid = lumen_app.lumen_pid(data)
        started = lumen_app.process_start_epoch(pid)
        drawn = session.wait_for(HOME_DRAWN, 30)
        origin = session.run('return performance.timeOrigin;')
        memory = None
        if measure_memory:
            # Idle: the start's one-off work (caches, fonts, anything loaded after the first frame) has settled.
            time.sleep(3)
            memory = {'own': lumen_app.memory_kib(pid),
                      'helpers': [(name, lumen_app.memory_kib(child)) for child, name in lumen_app.children(pid)
                                  if name.startswith('WebKit')]}
        return drawn - started * 1000, drawn - requested * 1000, origin - started * 1000, memory
    finally:
        session.close()
        shutil.rmtree(folder, ignore_errors=True)


driver = lumen_app.webdriver()
from_process = {name: [] for name in PROGRAMS}
from_request = {name: [] for name in PROGRAMS}
memory = {name: [] for name in PROGRAMS}
failed = {name: 0 for name in PROGRAMS}
page_start = {name: [] for name in PROGRAMS}
try:
    for run in range(runs):
        # Alternating keeps the two equally exposed to whatever else the machine is doing.
        order = list(PROGRAMS) if run % 2 == 0 else list(reversed(PROGRAMS))
        for name in order:
            # Memory is read on the last three starts, when the system's caches hold both programs.
            try:
                process, request, to_page, mem = start_once(driver, PROGRAMS[name], run >= runs - 3)
            except Exception as error:  # a start that never answered on a starved machine is reported, not fatal
                failed[name] += 1
                print(f'{name}: start {run + 1} failed: {error!r}', file=sys.stderr)
                continue
            from_process[name].append(process)
            from_request[name].append(request)
            page_start[name].append(to_page)
            if mem:
                memory[name].append(mem)
finally:
    driver.stop()


def median_kib(name, key, process='own'):
    if not memory[name]:
        return float('nan')
    if process == 'own':
        return statistics.median(m['own'][key] for m in memory[name])
    return statistics.median(sum(h[key] for n, h in m['helpers'] if n.startswith(process)) for m in memory[name])


print(f'lumen {binary} at {lumen_app.git_describe()}, {runs} cold starts of each under Xvfb, alternating with the '
      f'minimal WebKitGTK program')
for name in PROGRAMS:
    if failed[name]:
        print(f'{name}: {failed[name]} of {runs} starts did not answer within the session timeout (left out)')
    print(f'{name}: process start -> home drawn (ms): {lumen_app.summary(from_process[name])}')
    print(f'{name}: session request -> home drawn (ms, includes WebKitWebDriver): '
          f'{lumen_app.summary(from_request[name])}')
    # Where the time goes: the process until its page starts loading, then the page until its first frame.
    to_page = statistics.median(page_start[name])
    in_page = statistics.median(p - q for p, q in zip(from_process[name], page_start[name]))
    print(f'{name}: process start -> page load starts {to_page:.1f} ms, page load -> home drawn {in_page:.1f} ms '
          f'(medians)')
ratio = statistics.median(from_process['lumen']) / statistics.median(from_process['minimal'])
best = min(from_process['lumen']) / min(from_process['minimal'])
print(f'start-up: lumen / minimal = {ratio:.2f}x (medians; target <= 1.10x); fastest starts {best:.2f}x')
for key, label in (('VmRSS', 'resident'), ('RssAnon', 'anonymous'), ('RssFile', 'file-backed'),
                   ('Pss', 'proportional'), ('Pss_Anon', 'proportional anonymous')):
    lumen_kib, minimal_kib = median_kib('lumen', key), median_kib('minimal', key)
    target = ' (target <= 1.10x)' if key == 'RssAnon' else ''
    print(f'own process {label}: lumen {lumen_kib / 1024:.1f} MiB, minimal {minimal_kib / 1024:.1f} MiB, '
          f'{lumen_kib / minimal_kib:.2f}x{target}')
for process in ('WebKitWebProces', 'WebKitNetworkPr'):
    for key, label in (('VmRSS', 'resident'), ('RssAnon', 'anonymous')):
        lumen_kib, minimal_kib = median_kib('lumen', key, process), median_kib('minimal', key, process)
        if minimal_kib:
            print(f'{process} {label}: lumen {lumen_kib / 1024:.1f} MiB, minimal {minimal_kib / 1024:.1f} MiB, '
                  f'{lumen_kib / minimal_kib:.2f}x')
