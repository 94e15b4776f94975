"""Shared pieces of the whole-app benchmarks: a private X display and D-Bus session, the real Lumen started through
WebKitWebDriver, and readings from /proc."""
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, '../..'))
sys.path.insert(0, os.path.join(ROOT, 'tests/e2e'))

from webdriver import Driver  # noqa: E402  (the e2e suite's client)

DEFAULT_BINARY = os.path.join(ROOT, 'build/release/backend/lumen')
# The engine's floor: one window, one web view, an inline page (bench/startup/minimal.c, built beside the benchmarks).
MINIMAL_BINARY = os.path.join(ROOT, 'build/release/bench/lumen_minimal_webview')


def ensure_private_desktop(script):
    """Re-runs the calling script inside its own Xvfb and D-Bus session unless it already has them. With
    LUMEN_BENCH_COMPOSITOR (picom, picom-glx or xcompmgr) the display also runs Openbox and that compositor, started
    before anything is measured, as on a student's desktop."""
    if os.environ.get('LUMEN_BENCH_DESKTOP') == '1':
        compositor = os.environ.get('LUMEN_BENCH_COMPOSITOR')
        if compositor:
            import atexit
            import desktop  # tests/e2e/desktop.py
            atexit.register(desktop.Desktop(compositor).stop)
        return
    env = dict(os.environ, LUMEN_BENCH_DESKTOP='1', NO_AT_BRIDGE='1')
    os.execvpe('dbus-run-session', ['dbus-run-session', '--', 'xvfb-run', '-a', '-s', '-screen 0 1920x1080x24',
                                    sys.executable, script, *sys.argv[1:]], env)


def desktop_label():
    """How the private display draws, for the benchmarks' headings."""
    compositor = os.environ.get('LUMEN_BENCH_COMPOSITOR')
    return f'under Xvfb with Openbox and {compositor}' if compositor else 'under Xvfb (no compositor)'


def lumen_pid(data_dir, timeout=10):
    """The Lumen process started with `data_dir` (each run has its own folder, so the match is unique)."""
    deadline = time.monotonic() + timeout
    needle = data_dir.encode()
    while time.monotonic() < deadline:
        for entry in os.listdir('/proc'):
            if not entry.isdigit():
                continue
            try:
                with open(f'/proc/{entry}/cmdline', 'rb') as f:
                    argv = f.read().split(b'\0')
            except OSError:
                continue
            if needle in argv:
                return int(entry)
        time.sleep(0.01)
    raise RuntimeError('the Lumen process was not found')


def process_start_epoch(pid):
    """When `pid` started, on the wall clock (jiffy resolution, 10 ms here)."""
    with open(f'/proc/{pid}/stat') as f:
        fields = f.read().rsplit(')', 1)[1].split()
    started_boot = int(fields[19]) / os.sysconf('SC_CLK_TCK')
    return time.time() - (time.clock_gettime(time.CLOCK_BOOTTIME) - started_boot)


def memory_kib(pid):
    """VmRSS and its anonymous / file / shared parts, and the proportional set size (shared pages divided among the
    processes that map them), in KiB."""
    out = {}
    with open(f'/proc/{pid}/status') as f:
        for line in f:
            key, _, value = line.partition(':')
            if key in ('VmRSS', 'RssAnon', 'RssFile', 'RssShmem'):
                out[key] = int(value.split()[0])
    with open(f'/proc/{pid}/smaps_rollup') as f:
        for line in f:
            key, _, value = line.partition(':')
            if key in ('Pss', 'Pss_Anon', 'Pss_File'):
                out[key] = int(value.split()[0])
    return out


def children(pid):
    """Direct children of `pid` with their program names."""
    found = []
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open(f'/proc/{entry}/stat') as f:
                text = f.read()
        except OSError:
            continue
        name = text[text.index('(') + 1:text.rindex(')')]
        if int(text.rsplit(')', 1)[1].split()[1]) == pid:
            found.append((int(entry), name))
    return found


def summary(values):
    ordered = sorted(values)
    p95 = ordered[min(len(ordered) - 1, round(0.95 * (len(ordered) - 1)))]
    return f'median {statistics.median(ordered):.1f}, min {ordered[0]:.1f}, p95 {p95:.1f}, max {ordered[-1]:.1f}'


def start(driver, binary, data_dir):
    return driver.start_lumen(os.path.abspath(binary),
                              ['--automation', '--data-dir', data_dir, '--keys', 'memory'])


def webdriver():
    return Driver()


def open_panel(s):
    """Opens the compact island and keeps it open whatever the pointer does."""
    s.click('#lumen-shell')
    s.wait_for('return !document.getElementById("lumen-shell").classList.contains("compact")')
    if not s.run('return !!document.querySelector(\'[data-action="freeze"].frozen\')'):
        s.click('header [data-action="freeze"]')


def git_describe():
    try:
        return subprocess.run(['git', '-C', ROOT, 'rev-parse', '--short', 'HEAD'], capture_output=True, text=True,
                              check=True).stdout.strip()
    except Exception:
        return 'unknown'


def descendants(pid):
    """`pid` and every process below it (the web engine's processes, a native helper), as (pid, name) pairs."""
    table = {}
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open(f'/proc/{entry}/stat') as f:
                text = f.read()
        except OSError:
            continue
        table[int(entry)] = (int(text.rsplit(')', 1)[1].split()[1]), text[text.index('(') + 1:text.rindex(')')])
    found, queue = [], [pid]
    while queue:
        current = queue.pop()
        if current in table:
            found.append((current, table[current][1]))
        queue.extend(child for child, (parent, _) in table.items() if parent == current)
    return found


def cpu_seconds(pid):
    """User + system CPU time of the whole process (all its threads, living and ended), in seconds."""
    try:
        with open(f'/proc/{pid}/stat') as f:
            fields = f.read().rsplit(')', 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


def x_server_pid():
    """The private Xvfb that ensure_private_desktop started beside this script (a child of the same xvfb-run)."""
    parent = os.getppid()
    for child, name in children(parent):
        if name == 'Xvfb':
            return child
    return None


def io_floor(folder, content):
    """What any save of `content` into `folder` costs at least: write it to a new file with the same flushing, copy
    the old file to a backup, rename, flush the folder. In milliseconds."""
    temp, final = os.path.join(folder, 'floor.tmp'), os.path.join(folder, 'floor.json')
    if not os.path.exists(final):
        with open(final, 'wb') as f:
            f.write(content)
    started = time.perf_counter()
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    view = memoryview(content)
    while view:
        view = view[os.write(fd, view):]
    os.fdatasync(fd)
    os.close(fd)
    shutil.copyfile(final, os.path.join(folder, 'floor.backup.json'))
    os.rename(temp, final)
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    os.fsync(fd)
    os.close(fd)
    return (time.perf_counter() - started) * 1000


def headless_saves(binary, data_dir, document_text, rounds=3, program=None, folder_name=None):
    """The backend alone saving `document_text` (the state document as JSON text) through its command path: the
    headless host, timed from the request line written to the answer line read, `rounds` times after one untimed
    save. In milliseconds. `program` is the command that runs `binary` (Wine for lumen.exe), `folder_name` the
    data folder as the program names it."""
    os.makedirs(data_dir, exist_ok=True)
    process = subprocess.Popen([*(program or []), binary, '--headless', '--data-dir', folder_name or data_dir,
                                '--keys', 'memory'],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    line = b'{"id":%d,"cmd":"save_state","args":{"state":' + document_text + b'}}\n'
    times = []
    try:
        for request in range(rounds + 1):
            started = time.perf_counter()
            process.stdin.write(line.replace(b'%d', str(request + 1).encode(), 1))
            process.stdin.flush()
            while True:
                reply = process.stdout.readline()
                if not reply:
                    raise RuntimeError('the headless host ended')
                if reply.startswith(b'{"id":%d,' % (request + 1)):
                    break
            if b'"error"' in reply[:40]:
                raise RuntimeError(reply[:200].decode(errors='replace'))
            if request > 0:
                times.append((time.perf_counter() - started) * 1000)
    finally:
        process.stdin.close()
        process.wait(60)
    return times


HOMEWORK_TEXTS = [
    'Can you explain how photosynthesis turns light into chemical energy?',
    'Voici la démonstration : soit $f(x) = x^2$, alors $f\'(x) = 2x$.',
    'Die Ableitung von $\\sin x$ ist $\\cos x$ — schön, oder?',
    '二次方程式の解の公式は $x = \\frac{-b \\pm \\sqrt{b^2-4ac}}{2a}$ です。',
    '```python\nfor i in range(10):\n    print(i ** 2)\n```\nThis prints the squares 😀.',
]


def homework_document(target_bytes):
    """Shaped like the page's document: conversations of twelve messages, image attachments as most of the bytes
    (the same document for the same size, from a fixed seed)."""
    import base64
    import random
    rng = random.Random(7)
    conversations, size, n = [], 0, 0
    while size < target_bytes:
        messages = []
        for m in range(12):
            user = m % 2 == 0
            attachments = []
            if user and m % 4 == 0:
                data = base64.b64encode(rng.randbytes(48 * 1024)).decode()
                attachments.append({'id': f'a-{n}-{m}', 'name': 'page.png', 'mime': 'image/png', 'data': data})
                size += len(data)
            messages.append({'id': f'm-{n}-{m}', 'role': 'user' if user else 'assistant',
                             'text': HOMEWORK_TEXTS[(n + m) % 5], 'status': 'complete', 'attachments': attachments})
            size += 120
        conversations.append({'id': f'c-{n}', 'title': f'Homework {n}', 'updated': 1733000000000 + n, 'draft': '',
                              'attachments': [], 'messages': messages})
        n += 1
    return {'version': 1, 'current': 'c-0', 'conversations': conversations, 'settings': {}}
