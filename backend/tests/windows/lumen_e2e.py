#!/usr/bin/env python3
"""lumen.exe end to end under Wine: the desktop host with its real Win32 window, tray, hot keys, Credential
Manager, roaming folder and WinHTTP, with the page played by this driver through the stand-in WebView2 Runtime
(webview2_standin.cpp), which lumen.exe finds through the runtime's registration in the Wine prefix.

Usage: lumen_e2e.py <case> --wine W --lumen L --runtime R --closer C --page DIST --bridge SCRIPT --source TREE
                   --planted LIBRARY
Needs WINEPREFIX (the build's test prefix) and an X display (xvfb-run).
"""
import argparse
import base64
import glob
import json
import math
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

ORIGIN = 'https://lumen.localhost'
PAGE = ORIGIN + '/lumen.html'
# Where a per-machine Evergreen install puts a runtime build, as C: sees it and as this machine does.
RUNTIME_VERSION = '120.0.2210.91'
RUNTIME_FOLDER = r'C:\Program Files (x86)\Microsoft\EdgeWebView\Application' + '\\' + RUNTIME_VERSION
MISSING_RUNTIME = ('Lumen could not start: it needs the Evergreen WebView2 Runtime, which is not installed: '
                   'install it from Microsoft\'s "Microsoft Edge WebView2" download page and start Lumen again.')
CONTENT_SECURITY_POLICY = (
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; worker-src 'self' blob:; connect-src 'self' ipc:")
# The island's first size and the window's smallest (physical pixels at 96 DPI).
HOME_SIZE = (600, 320)
WINDOW_MIN = (760, 650)
MOD_CONTROL, MOD_SHIFT, VK_SPACE = 0x2, 0x4, 0x20

OPTIONS = None


class Failure(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def check_equal(actual, expected, what):
    if actual != expected:
        raise Failure(f'{what}: expected {expected!r}, got {actual!r}')


# ---- the Wine prefix ------------------------------------------------------------------------------------------

def prefix():
    return os.environ['WINEPREFIX']


def drive_c(windows_path):
    return os.path.join(prefix(), 'drive_c', *windows_path[3:].split('\\'))


class Output:
    """A Windows program's standard output or error, kept in a file: Wine's helper processes inherit pipes and hold
    them open long after the program has exited, so the tests wait for the program, never for the end of a pipe."""

    def __init__(self):
        self.file = tempfile.TemporaryFile()

    def text(self):
        self.file.seek(0)
        return self.file.read().decode('utf-8', 'replace')

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.file.close()


def wine(*args, timeout=60):
    """Runs a Windows program to its end; returns its exit code and standard output."""
    with Output() as out:
        process = subprocess.Popen([OPTIONS.wine, *args], stdout=out.file, stderr=subprocess.DEVNULL)
        try:
            code = process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            raise Failure(f'{args[0]} did not finish')
        return code, out.text()


# Where the Evergreen runtime registers: a per-machine install (a 32-bit installer, so the 32-bit registry view),
# the same keys in the 64-bit view, and a per-user install. ClientState names the runtime's folder (what lumen.exe
# reads); Clients holds its version ("pv", 0.0.0.0 once uninstalled; what Lumen's installer reads).
RUNTIME_GUID = '{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
REGISTRATIONS = {
    'machine': r'HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate',
    'machine-64': r'HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\EdgeUpdate',
    'user': r'HKEY_CURRENT_USER\Software\Microsoft\EdgeUpdate',
}


def install_runtimes(*runtimes):
    """Leaves exactly `runtimes` registered, each (registration, folder, whether its library is there), the way the
    Evergreen installer leaves them: the library in the build's folder, the folder and version in the registry."""
    lines = ['REGEDIT4', '']
    for base in REGISTRATIONS.values():
        lines += [f'[-{base}\\ClientState\\{RUNTIME_GUID}]', f'[-{base}\\Clients\\{RUNTIME_GUID}]']
    for where, folder, with_library in runtimes:
        if with_library:
            target = drive_c(folder + r'\EBWebView\x64')
            os.makedirs(target, exist_ok=True)
            shutil.copyfile(OPTIONS.runtime, os.path.join(target, 'EmbeddedBrowserWebView.dll'))
        version = folder.rsplit('\\', 1)[1] if with_library else '0.0.0.0'
        base = REGISTRATIONS[where]
        escaped = folder.replace('\\', '\\\\')
        lines += ['', f'[{base}\\ClientState\\{RUNTIME_GUID}]', f'"EBWebView"="{escaped}"',
                  '', f'[{base}\\Clients\\{RUNTIME_GUID}]', f'"pv"="{version}"']
    with tempfile.NamedTemporaryFile('w', suffix='.reg', delete=False, encoding='ascii') as f:
        f.write('\r\n'.join(lines) + '\r\n')
    try:
        check_equal(wine('regedit', '/S', 'Z:' + f.name.replace('/', '\\'))[0], 0, 'regedit')
    finally:
        os.unlink(f.name)


def register_runtime():
    install_runtimes(('machine', RUNTIME_FOLDER, True))


def roaming_folder():
    users = [u for u in glob.glob(os.path.join(prefix(), 'drive_c', 'users', '*')) if not u.endswith('Public')]
    check(len(users) == 1, f'one user profile in the prefix, found {users}')
    return os.path.join(users[0], 'AppData', 'Roaming', 'com.kestrow.lumen')


# ---- a running lumen.exe and the page's side ------------------------------------------------------------------

class Lumen:
    """lumen.exe started under Wine with the stand-in runtime connected to this driver."""

    def __init__(self, fail_step=None, program=None, env=None, args=(), web_view=None):
        """`web_view(send)`, when given, makes the object that plays the web engine's side (a ChromiumWebView):
        it sees every frame first and keeps those that answer its own questions."""
        self.listener = socket.socket()
        self.listener.bind(('127.0.0.1', 0))
        self.listener.listen(1)
        self.listener.settimeout(60)
        env = dict(os.environ, **(env or {}), LUMEN_STANDIN_PORT=str(self.listener.getsockname()[1]))
        if fail_step:
            env['LUMEN_STANDIN_FAIL'] = fail_step
        self.errors = Output()
        self.process = subprocess.Popen([OPTIONS.wine, program or OPTIONS.lumen, *args], env=env,
                                        stdout=subprocess.DEVNULL, stderr=self.errors.file)
        self.frames = []  # (kind, payload, taken)
        self.wrong_thread = []  # WebView2 calls the stand-in refused: made off the thread that owns the view
        self.condition = threading.Condition()
        self.next_id = 1
        self.connection = None
        self.closed = False
        self._send_lock = threading.Lock()
        self.web_view = web_view(self.send) if web_view else None
        self.connection, _ = self.listener.accept()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        stream = self.connection.makefile('rb')
        try:
            while True:
                head = stream.readline()
                if not head:
                    break
                kind, length = head.decode().rstrip('\n').rsplit(' ', 1)
                raw = stream.read(int(length))
                if self.web_view is not None and self.web_view.frame(kind, raw):
                    continue
                payload = raw.decode('utf-8', 'replace')
                with self.condition:
                    self.frames.append([kind, payload, False])
                    if kind == 'wrong-thread':
                        self.wrong_thread.append(payload)
                    self.condition.notify_all()
        finally:
            with self.condition:
                self.closed = True
                self.condition.notify_all()

    def send(self, kind, payload=''):
        data = payload.encode('utf-8')
        with self._send_lock:  # the driver and the web view's relay both send
            self.connection.sendall(f'{kind} {len(data)}\n'.encode() + data)

    def expect(self, kind, where=lambda payload: True, timeout=30):
        """The first frame of `kind`, not taken before, that satisfies `where`."""
        deadline = time.monotonic() + timeout
        with self.condition:
            while True:
                check(not self.wrong_thread, f'WebView2 called off its thread: {self.wrong_thread}')
                for frame in self.frames:
                    if not frame[2] and frame[0] == kind and where(frame[1]):
                        frame[2] = True
                        return frame[1]
                left = deadline - time.monotonic()
                if left <= 0 or (self.closed and self.process.poll() is not None):
                    seen = [f[:2] for f in self.frames if f[0] != 'script']
                    relay = f'; the web view\'s relay: {self.web_view.errors}' if self.web_view else ''
                    raise Failure(f'no {kind} frame arrived; frames so far: {seen}{relay}')
                self.condition.wait(min(left, 0.5))

    def take_all(self, kind):
        """Marks every frame of `kind` so far as taken, so that `expect` waits for the next one."""
        with self.condition:
            for frame in self.frames:
                if frame[0] == kind:
                    frame[2] = True

    def posts(self):
        """Everything the host has posted to the page so far, as JSON."""
        with self.condition:
            return [json.loads(f[1]) for f in self.frames if f[0] == 'post']

    def ask(self, kind, payload=''):
        self.send(kind, payload)
        # The answer's kind, where it is not the question's.
        answers = {'fetch': 'response', 'inspect': 'window', 'tray-remove': 'tray-icon',
                   'taskbar-created': 'tray-icon'}
        return self.expect(answers.get(kind, kind))

    def post_from_page(self, text, source=PAGE, files=()):
        self.send('message', '\n'.join([source, text, *files]))

    def invoke_start(self, name, args=None):
        """Sends a call exactly as the bridge script's invoke does; returns its id."""
        call_id = self.next_id
        self.next_id += 1
        args_json = json.dumps({} if args is None else args, separators=(',', ':'), ensure_ascii=False)
        self.post_from_page(f'{{"id":{call_id},"cmd":{json.dumps(name)},"args":{args_json}}}')
        return call_id

    def answer(self, call_id, timeout=30):
        return json.loads(self.expect('post', lambda p: json.loads(p).get('id') == call_id, timeout))

    def invoke(self, name, args=None, timeout=30):
        reply = self.answer(self.invoke_start(name, args), timeout)
        if 'error' in reply:
            raise Failure(f'{name} failed: {reply["error"]}')
        return reply.get('ok')

    def invoke_error(self, name, args=None):
        reply = self.answer(self.invoke_start(name, args))
        check('error' in reply, f'{name} should fail, answered {reply}')
        return reply['error']

    def event(self, name, where=lambda payload: True, timeout=30):
        def matches(text):
            message = json.loads(text)
            return message.get('event') == name and where(message.get('payload'))
        return json.loads(self.expect('post', matches, timeout))['payload']

    def ready(self):
        """Waits until the host has navigated to the page, as a page would before calling."""
        self.expect('navigate', lambda uri: uri == PAGE)
        return self

    def window(self):
        return json.loads(self.ask('inspect'))

    def wait_exit(self, timeout=30):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure('lumen.exe did not exit')

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(30)
        if self.web_view is not None:
            self.web_view.close()
        for end in (self.connection, self.listener):
            if end is not None:
                end.close()


def expect_start_failure(expected_prefix, fail_step=None):
    """Starts lumen.exe where it cannot start: reads the message box (pressing OK), then checks the same sentence
    on standard error, exit code 1, and that no window was left on screen."""
    env = dict(os.environ)
    listener = None
    if fail_step:
        listener = socket.socket()
        listener.bind(('127.0.0.1', 0))
        listener.listen(1)
        env['LUMEN_STANDIN_PORT'] = str(listener.getsockname()[1])
        env['LUMEN_STANDIN_FAIL'] = fail_step
    errors = Output()
    process = subprocess.Popen([OPTIONS.wine, OPTIONS.lumen], env=env, stdout=subprocess.DEVNULL,
                               stderr=errors.file)
    try:
        code, said = wine(OPTIONS.closer, 'Lumen')
        check_equal(code, 0, 'a message box titled Lumen appeared')
        shown = said.splitlines()
        check(shown[0].startswith(expected_prefix), f'message box says {shown[0]!r}, expected {expected_prefix!r}')
        check('main window visible' not in shown, 'the empty main window stayed on screen behind the message')
        check_equal(process.wait(30), 1, 'exit code')
        check(shown[0] in errors.text().splitlines(),
              f'standard error repeats the sentence; it says {errors.text()!r}')
        return shown[0]
    finally:
        if process.poll() is None:
            process.kill()
        if listener is not None:
            listener.close()
        errors.file.close()


# ---- cases ----------------------------------------------------------------------------------------------------

def home_frame(window):
    screen_width, _ = window['screen']
    width, height = max(HOME_SIZE[0], WINDOW_MIN[0]), max(HOME_SIZE[1], WINDOW_MIN[1])
    left = (screen_width - width) // 2
    return [left, 0, left + width, height]


def case_start():
    register_runtime()
    lumen = Lumen()
    try:
        kind, profile = lumen.expect('environment').split('\n')
        check_equal(kind, 'true 0 no-options', 'how the installed runtime is asked for an environment')
        check(profile.endswith(r'\AppData\Local\com.kestrow.lumen\WebView2'), f'profile folder {profile!r}')
        check_equal(lumen.expect('controller'), 'LumenMain', 'the web view\'s parent window class')
        check_equal(lumen.expect('initial-background'), '0', 'transparent before the controller exists')
        check_equal(lumen.expect('background'), '0 0 0 0', 'a transparent background')
        for setting in ('IsWebMessageEnabled=1', 'AreDevToolsEnabled=0', 'AreDefaultContextMenusEnabled=0',
                        'AreHostObjectsAllowed=0', 'IsStatusBarEnabled=0', 'IsZoomControlEnabled=0',
                        'AreDefaultScriptDialogsEnabled=0', 'AreBrowserAcceleratorKeysEnabled=0'):
            lumen.expect('setting', lambda s, setting=setting: s == setting)
        check_equal(lumen.expect('filter'), ORIGIN + '/* 0', 'the resource filter')
        with open(OPTIONS.bridge, encoding='utf-8') as f:
            check_equal(lumen.expect('script'), f.read(), 'the script added to every document')
        lumen.ready()

        window = lumen.window()
        check_equal(window['rect'], home_frame(window), 'the window at the top centre of the primary display')
        width = window['rect'][2] - window['rect'][0]
        left = (width - HOME_SIZE[0]) // 2
        check_equal(window['region'], [left, 0, left + HOME_SIZE[0], HOME_SIZE[1]], 'the island region')
        check(window['visible'] and window['topmost'] and window['toolwindow'],
              f'a visible topmost tool window: {window}')
        # The web view fills the window's client area.
        lumen.expect('bounds', lambda b: b == f'0 0 {width} {window["rect"][3]}')
    finally:
        lumen.close()


def case_planted_libraries():
    """Libraries left beside lumen.exe (a downloads folder, a per-user install folder) under the names of those it
    loads that are not the system's known ones never run: not at start, not when the network is first used, and
    Microsoft's loader is not taken in place of the installed runtime."""
    register_runtime()
    folder = tempfile.mkdtemp(prefix='lumen-planted-')
    names = ['wer.dll', 'WINHTTP.dll', 'WebView2Loader.dll']
    try:
        program = os.path.join(folder, 'lumen.exe')
        shutil.copyfile(OPTIONS.lumen, program)
        for name in names:
            shutil.copyfile(OPTIONS.planted, os.path.join(folder, name))
        lumen = Lumen(program=program)
        try:
            check_equal(lumen.expect('environment').split('\n')[0], 'true 0 no-options',
                        'the installed runtime started')
            lumen.ready()
            # The first request loads WinHTTP; nothing listens on the port, so it fails after the load.
            with socket.socket() as unused:
                unused.bind(('127.0.0.1', 0))
                port = unused.getsockname()[1]
            lumen.invoke_error('models', {'provider': 'lmstudio', 'endpoint': f'http://127.0.0.1:{port}'})
        finally:
            lumen.close()
        ran = sorted(n[:-len('.ran')] for n in os.listdir(folder) if n.endswith('.ran'))
        check_equal(ran, [], 'planted libraries that ran')
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def case_assets():
    register_runtime()
    lumen = Lumen().ready()
    try:
        def fetch(uri, method='GET'):
            text = lumen.ask('fetch', f'{method} {uri}')
            if '\n' not in text:
                return text, {}, ''
            status, rest = text.split('\n', 1)
            head, body = rest.split('\n\n', 1)
            headers = dict(line.split(': ', 1) for line in head.split('\r\n'))
            return status, headers, body

        status, headers, body = fetch(PAGE)
        check_equal(status, '200 OK', 'the page')
        check_equal(headers.get('Content-Type'), 'text/html; charset=utf-8', 'the page\'s type')
        check_equal(headers.get('Content-Security-Policy'), CONTENT_SECURITY_POLICY, 'the page\'s CSP')
        with open(os.path.join(OPTIONS.page, 'lumen.html'), encoding='utf-8') as f:
            check_equal(body, f.read(), 'the page served from the executable')
        # Every file the page was built with is served as built, with the same policy.
        served = 0
        for path in sorted(glob.glob(os.path.join(OPTIONS.page, '**', '*.js'), recursive=True))[:3] + \
                sorted(glob.glob(os.path.join(OPTIONS.page, '**', '*.css'), recursive=True))[:2]:
            relative = os.path.relpath(path, OPTIONS.page).replace(os.sep, '/')
            status, headers, body = fetch(f'{ORIGIN}/{relative}')
            check_equal(status, '200 OK', relative)
            check_equal(headers.get('Content-Security-Policy'), CONTENT_SECURITY_POLICY, relative)
            kind = 'text/javascript' if path.endswith('.js') else 'text/css'
            check(headers.get('Content-Type', '').startswith(kind),
                  f'{relative} type {headers.get("Content-Type")}')
            with open(path, encoding='utf-8') as f:
                check_equal(body, f.read(), relative)
            served += 1
        check(served >= 2, 'the page has scripts and styles to serve')
        check_equal(fetch(f'{ORIGIN}/no-such-file.js')[0], '404 Not Found', 'a missing file')
        check_equal(fetch(PAGE, 'POST')[0], '405 Method Not Allowed', 'a POST')
        check_equal(fetch('https://example.com/lumen.html')[0], 'unfiltered', 'another origin is not intercepted')
        # The page cannot leave its origin or open windows.
        check_equal(lumen.ask('navigation', 'https://example.com/'), 'cancelled', 'navigating away')
        check_equal(lumen.ask('navigation', 'https://lumen.localhost.example.com/'), 'cancelled', 'a look-alike')
        check_equal(lumen.ask('navigation', ORIGIN + '/lumen.html#chat'), 'allowed', 'the page itself')
        check_equal(lumen.ask('new-window'), 'handled', 'a new window')
        # A call from another origin is answered with a sentence and never runs; the page's own is answered.
        lumen.post_from_page('{"id":99,"cmd":"displays","args":{}}', source='https://example.com/')
        check_equal(lumen.answer(99), {'id': 99, 'error': "Only Lumen's own page can call Lumen."},
                    'the answer to a call from another origin')
        displays = lumen.invoke('displays')
        window = lumen.window()
        check_equal(displays, [f'\\\\.\\DISPLAY1 \u00b7 {window["screen"][0]} \u00d7 {window["screen"][1]}'],
                    'the display list')
    finally:
        lumen.close()


def case_page_messages():
    """The bridge's own messages: the page asking for the keyboard, and files dropped on it."""
    register_runtime()
    folder = 'C:\\lumen drop'
    shutil.rmtree(drive_c(folder), ignore_errors=True)
    os.makedirs(drive_c(folder))
    notes = folder + '\\notes \u2713.txt'
    diagram = folder + '\\cell diagram.png'
    png = bytes.fromhex('89504e470d0a1a0a0000000d4948445200000001000000010806000000'
                        '1f15c4890000000d4944415478da63f8cfc0f01f0005000201a5f9c2e60000000049454e44ae426082')
    with open(drive_c(notes), 'w', encoding='utf-8') as f:
        f.write('Mitochondria make ATP \u2713\n')
    with open(drive_c(diagram), 'wb') as f:
        f.write(png)
    lumen = Lumen().ready()
    try:
        lumen.post_from_page('{"host":"focus"}')
        lumen.expect('focus')
        # A drop announced by another document is not taken.
        lumen.post_from_page('{"host":"drop"}', source='https://example.com/', files=[notes])
        check_equal(lumen.invoke('take_dropped'), [], 'files dropped from another origin')
        lumen.post_from_page('{"host":"drop"}', files=[notes, diagram])
        lumen.expect('post', lambda p: json.loads(p) == {'drag': 'drop'})
        taken = lumen.invoke('take_dropped')
        check_equal(taken, [
            {'name': 'notes \u2713.txt', 'mime': 'text/plain',
             'data': base64.b64encode('Mitochondria make ATP \u2713\n'.encode()).decode()},
            {'name': 'cell diagram.png', 'mime': 'image/png', 'data': base64.b64encode(png).decode()},
        ], 'the dropped files, read through their paths')
        check_equal(lumen.invoke('take_dropped'), [], 'a drop is taken once')
    finally:
        lumen.close()
        shutil.rmtree(drive_c(folder), ignore_errors=True)


def case_second_start():
    register_runtime()
    lumen = Lumen().ready()
    try:
        check_equal(wine(OPTIONS.lumen)[0], 0, 'the second lumen.exe exit code')
        check_equal(lumen.event('navigate'), 'home', 'the first instance goes home')
        lumen.expect('focus')
        check(lumen.process.poll() is None, 'the first instance keeps running')
    finally:
        lumen.close()


def case_state():
    register_runtime()
    folder = roaming_folder()
    shutil.rmtree(folder, ignore_errors=True)
    lumen = Lumen().ready()
    try:
        check_equal(lumen.invoke('load_state'), None, 'the state before anything was saved')
        document = {'version': 1, 'current': 'c1', 'conversations': [{'id': 'c1', 'title': 'Fotosíntesis ✓'}]}
        check_equal(lumen.invoke('save_state', {'state': document}), None, 'save_state')
        with open(os.path.join(folder, 'state.json'), encoding='utf-8') as f:
            check_equal(json.load(f), document, 'state.json in the roaming folder')
    finally:
        lumen.close()
    # A new run reads what the last one saved.
    lumen = Lumen().ready()
    try:
        check_equal(lumen.invoke('load_state'), document, 'the state after a restart')
    finally:
        lumen.close()


def case_history_body():
    """The page reads the saved history at its start as two response bodies: the conversations Home shows first,
    then the rest, held for one request."""
    register_runtime()
    folder = roaming_folder()
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    conversations = [{'id': f'c{n}', 'title': f'Topic {n} \u2713', 'messages': [{'id': f'm{n}'}] if n % 2 else [],
                      'updated': n} for n in range(8)]
    document = {'conversations': conversations, 'current': 'c2', 'settings': {}, 'version': 1}
    with open(os.path.join(folder, 'state.json'), 'w', encoding='utf-8') as f:
        f.write(json.dumps(document, ensure_ascii=False, separators=(',', ':')))
    lumen = Lumen().ready()
    try:
        def fetch(path):
            status, rest = lumen.ask('fetch', f'GET {ORIGIN}{path}').split('\n', 1)
            return status, [json.loads(line) for line in rest.split('\n\n', 1)[1].split('\n')]

        status, head = fetch('/__lumen/history')
        check_equal(status, '200 OK', 'the head of the history')
        check_equal(head[0], dict(document, conversations=[]), 'the document without its conversations')
        # The current one, then the four most recently updated that hold something.
        check_equal(head[1], {'count': 8, 'first': [2, 7, 5, 3, 1]}, 'the order')
        check_equal(head[2:], [conversations[n] for n in (2, 7, 5, 3, 1)], 'Home\'s conversations')
        status, rest = fetch('/__lumen/history/rest')
        check_equal(status, '200 OK', 'the rest of the history')
        check_equal(rest, [conversations[n] for n in (0, 4, 6)], 'the others, in order')
        status, text = lumen.ask('fetch', f'GET {ORIGIN}/__lumen/history/rest').split('\n', 1)
        check_equal(status, '400 Bad Request', 'the rest asked for twice')
        check(text.endswith('\n\nThe rest of the saved history is no longer at hand. Restart Lumen to read it again.'),
              f'the sentence: {text!r}')
    finally:
        lumen.close()
        shutil.rmtree(folder, ignore_errors=True)


def case_big_save():
    """A save of tens of megabytes runs off the UI thread: the window answers while it is written, and the save's
    answer still reaches the page (from the UI thread, the only one WebView2 takes calls on)."""
    register_runtime()
    folder = roaming_folder()
    shutil.rmtree(folder, ignore_errors=True)
    lumen = Lumen().ready()
    try:
        unit = 'Photosynthesis makes glucose \u2713 '
        draft = unit * (40 * 1024 * 1024 // len(unit.encode()))
        document = {'version': 1, 'current': 'c1', 'conversations': [{'id': 'c1', 'title': 'Big', 'draft': draft}]}
        call_id = lumen.invoke_start('save_state', {'state': document})
        lumen.ask('inspect')
        with lumen.condition:
            kinds = [(f[0], json.loads(f[1]).get('id') if f[0] == 'post' else None) for f in lumen.frames]
        window_at = kinds.index(('window', None))
        check(('post', call_id) not in kinds[:window_at],
              'the window answered only after the save was done: the save ran on the UI thread')
        check_equal(lumen.answer(call_id, timeout=90), {'id': call_id, 'ok': None}, 'the save\'s answer')
        with open(os.path.join(folder, 'state.json'), encoding='utf-8') as f:
            check_equal(json.load(f)['conversations'][0]['draft'], draft, 'the draft on disk')
    finally:
        lumen.close()


def case_keys():
    register_runtime()
    key = 'sk-test-' + str(os.getpid())
    lumen = Lumen().ready()
    try:
        check_equal(lumen.invoke('save_key', {'provider': 'openai', 'key': key}), None, 'save_key')
        status = lumen.invoke('key_status')
        check(status.get('openai') is True, f'key_status after saving: {status}')
        persist, stored = lumen.ask('credential', 'openai.com.kestrow.lumen').split('\n', 1)
        check_equal(stored, key, 'the key in Credential Manager')
        check_equal(persist, 'persist=3', 'a credential that roams with the profile')
        check_equal(lumen.invoke('save_key', {'provider': 'openai', 'key': ''}), None, 'removing the key')
        check(lumen.ask('credential', 'openai.com.kestrow.lumen').startswith('missing 1168'),
              'the credential is gone from Credential Manager')
        check(lumen.invoke('key_status').get('openai') is False, 'key_status after removing')
    finally:
        lumen.close()


def case_chat():
    register_runtime()
    sys.path.insert(0, os.path.join(OPTIONS.source, 'tests', 'e2e'))
    from mock_provider import HANGING_PIECE, REPLY_PIECES, MockProvider

    with MockProvider() as mock:
        lumen = Lumen().ready()
        try:
            models = lumen.invoke('models', {'provider': 'lmstudio', 'endpoint': mock.url})
            check_equal(models, ['mock-large', 'mock-small'], 'the model list')
            call = {'provider': 'lmstudio', 'endpoint': mock.url, 'model': 'mock-large', 'system': 'Be brief.',
                    'messages': [{'role': 'user', 'text': 'What is the derivative of x^2?'}]}
            call_id = lumen.invoke_start('generate', dict(call, id='g1'))
            check_equal(lumen.answer(call_id), {'id': call_id, 'ok': None},
                        'the generation\'s answer')
            deltas = [p['payload']['text'] for p in lumen.posts()
                      if p.get('event') == 'generation-delta' and p['payload']['id'] == 'g1']
            check_equal(deltas, REPLY_PIECES, 'the deltas, in order, before the answer')
            sent = mock.chats()[-1]['body']
            check_equal(sent['model'], 'mock-large', 'the model sent')
            check_equal(sent['messages'][-1], {'role': 'user', 'content': [
                {'type': 'text', 'text': 'What is the derivative of x^2?'}]}, 'the question sent')

            mock.hang_next_with = 'forever'
            call_id = lumen.invoke_start('generate', dict(call, id='g2', messages=[
                {'role': 'user', 'text': 'Think forever'}]))
            check_equal(lumen.event('generation-delta', lambda p: p['id'] == 'g2')['text'], HANGING_PIECE,
                        'the first piece of the long answer')
            check_equal(lumen.invoke('stop', {'id': 'g2'}), None, 'stop')
            check_equal(lumen.answer(call_id, timeout=20),
                        {'id': call_id, 'error': 'Response stopped'},
                        'the stopped generation\'s answer')
        finally:
            lumen.close()


def case_native():
    register_runtime()
    lumen = Lumen().ready()
    try:
        error = lumen.invoke_error('native_action', {'action': 'copy', 'text': ''})
        check(error != 'This system cannot run native actions.',
              'the desktop host gave the script runner no process launcher')
        # Wine's powershell.exe is a stub that starts, runs no script and writes no reply: the runner's sentence
        # for a PowerShell that answered nothing it could read.
        check_equal(error, 'Windows returned an unreadable result', 'the sentence for a failing PowerShell')
    finally:
        lumen.close()

    # A stand-in in Wine's place records what Lumen starts it with, answers a copy and keeps a dictation going.
    powershell = drive_c(r'C:\windows\system32\WindowsPowerShell\v1.0\powershell.exe')
    stub = powershell + '.stub'
    shutil.copyfile(powershell, stub)
    shutil.copyfile(OPTIONS.powershell, powershell)
    record = tempfile.NamedTemporaryFile(delete=False)
    record.close()
    os.environ['LUMEN_POWERSHELL_RECORD'] = 'Z:' + record.name.replace('/', '\\')
    lumen = Lumen().ready()
    try:
        check_equal(lumen.invoke('native_action', {'action': 'copy', 'text': 'x'}), {'status': 'Copied'},
                    "the stand-in's reply")
        child, parent, command_line, given = read_record(record.name)
        script = open(os.path.join(OPTIONS.source, 'backend', 'native', 'windows', 'lumen-native.ps1'), 'rb').read()
        first_line, body = script.split(b'\n', 1)
        arguments = command_line.split(' ')
        check_equal(arguments[-5:-1], ['-NoProfile', '-NonInteractive', '-STA', '-EncodedCommand'],
                    "PowerShell's arguments")
        check_equal(base64.b64decode(arguments[-1]).decode('utf-16-le').encode(), first_line,
                    'the command line: the first line of the script')
        check(given.startswith(body + b'\0'), 'standard input: the rest of the script, then a NUL')
        request = json.loads(given[len(body) + 1:])
        check_equal(request.get('action'), 'copy', 'the request after the script')
        check_equal(request.get('lumenPid'), parent, "the request names Lumen's process, the child's parent")

        # A dictation listens until it is stopped; Lumen killed (as Task Manager or a crash ends it) takes it
        # along.
        lumen.invoke_start('native_action', {'action': 'dictate', 'text': 'Automatic'})
        deadline = time.monotonic() + 30
        while b'"action":"dictate"' not in open(record.name, 'rb').read():
            check(time.monotonic() < deadline, 'the dictation never started')
            time.sleep(0.05)
        check(powershell_processes(), 'the listening stand-in runs')
        lumen.process.kill()
        lumen.process.wait(30)
        deadline = time.monotonic() + 30
        while powershell_processes():
            check(time.monotonic() < deadline, 'the dictation outlived Lumen')
            time.sleep(0.05)
    finally:
        lumen.close()
        for left in powershell_processes():  # only after a failure
            os.kill(int(left.rsplit('/', 1)[1]), signal.SIGKILL)
        shutil.move(stub, powershell)
        os.unlink(record.name)
        del os.environ['LUMEN_POWERSHELL_RECORD']


def read_record(path):
    """The stand-in PowerShell's record: its process id, its parent's, its command line, its standard input."""
    data = open(path, 'rb').read()
    child, parent, command_line, given = data.split(b'\n', 3)
    return int(child), int(parent), command_line.decode().strip(), given


def powershell_processes():
    """The Unix processes of this prefix's Windows programs named powershell.exe that are running now."""
    found = []
    ours = b'WINEPREFIX=' + prefix().encode()
    for folder in glob.glob('/proc/[0-9]*'):
        try:
            command = open(folder + '/cmdline', 'rb').read()
            environment = open(folder + '/environ', 'rb').read().split(b'\0')
        except OSError:
            continue
        if b'WindowsPowerShell' in command and b'powershell.exe' in command.lower() and ours in environment:
            found.append(folder)
    return found


def case_capture():
    """A capture runs on a worker: the window it hides and gives the focus back to, and the web view, are reached
    through the UI thread (the stand-in refuses a call from any other)."""
    register_runtime()
    lumen = Lumen().ready()
    try:
        lumen.take_all('focus')
        # Wine's powershell.exe runs no script: the capture fails after the window was hidden, and the window
        # comes back all the same.
        check_equal(lumen.invoke_error('capture', {'context': False}), 'Windows returned an unreadable result',
                    'the capture\'s answer')
        lumen.expect('focus')
        check(lumen.window()['visible'], 'the window is shown again after the capture')
    finally:
        lumen.close()


def case_open_link():
    register_runtime()
    lumen = Lumen().ready()
    try:
        for url, sentence in [('file:///C:/windows/win.ini', 'Only HTTP and HTTPS links can be opened'),
                              ('javascript:alert(1)', 'Only HTTP and HTTPS links can be opened'),
                              ('https://user:secret@example.com/', 'Only HTTP and HTTPS links can be opened'),
                              ('not a link', 'Invalid URL')]:
            check_equal(lumen.invoke_error('open_link', {'url': url}), sentence, url)
    finally:
        lumen.close()


def case_island():
    register_runtime()
    lumen = Lumen().ready()
    try:
        screen_width = lumen.window()['screen'][0]
        for width, height, display in [(400, 60, None), (900, 700, 0), (360, 48, None)]:
            args = {'width': width, 'height': height}
            if display is not None:
                args['display'] = display
            check_equal(lumen.invoke('resize', args), {'height': height, 'width': width}, f'resize {args}')
            window = lumen.window()
            frame_width, frame_height = max(width, WINDOW_MIN[0]), max(height, WINDOW_MIN[1])
            left = (screen_width - frame_width) // 2
            check_equal(window['rect'], [left, 0, left + frame_width, frame_height], f'the frame after {args}')
            inset = (frame_width - width) // 2
            check_equal(window['region'], [inset, 0, frame_width - inset, height], f'the region after {args}')
            lumen.expect('bounds', lambda b: b == f'0 0 {frame_width} {frame_height}')
        # A change of the displays places the island again where the last size asks for it.
        before = lumen.window()
        check_equal(lumen.ask('display-change'), 'broadcast', 'the display change')
        after = lumen.window()
        check_equal([after['rect'], after['region']], [before['rect'], before['region']],
                    'the island after a display change moved it aside')
    finally:
        lumen.close()


def case_text_scale():
    """The web view draws the page at the display's DPI times the student's text size (its rasterization scale;
    Wine has no text size, so the stand-in reports one): the island's frame and region follow that scale, and
    follow it again when it changes, without the page asking."""
    register_runtime()
    lumen = Lumen(env={'LUMEN_STANDIN_SCALE': '1.25'}).ready()

    def pixels(logical, scale):
        return math.floor(logical * scale + 0.5)  # half away from zero, as the placement rounds

    def placed(scale, width, height):
        screen_width = lumen.window()['screen'][0]
        frame_width, frame_height = pixels(max(width, WINDOW_MIN[0]), scale), pixels(max(height, WINDOW_MIN[1]), scale)
        left = (screen_width - frame_width) // 2
        inset = (frame_width - pixels(width, scale)) // 2
        return [left, 0, left + frame_width, frame_height], [inset, 0, frame_width - inset, pixels(height, scale)]

    try:
        window = lumen.window()
        check_equal([window['rect'], window['region']], list(placed(1.25, *HOME_SIZE)), 'the first placement at 125 %')
        check_equal(lumen.invoke('resize', {'width': 400, 'height': 60}), {'width': 400, 'height': 60}, 'resize')
        window = lumen.window()
        check_equal([window['rect'], window['region']], list(placed(1.25, 400, 60)), 'a resize at 125 %')
        check_equal(lumen.ask('scale', '1.5'), 'changed', 'the text size raised')
        window = lumen.window()
        check_equal([window['rect'], window['region']], list(placed(1.5, 400, 60)), 'placed again at 150 %')
    finally:
        lumen.close()


def case_process_failed():
    """A renderer that ends or hangs: the page is loaded again. The browser process ending: the engine is started
    again with a new web view, which the bridge then uses. Each time the reloaded page hears why as it loads the
    history, once; a failure the engine recovers from by itself (the GPU process) changes nothing."""
    def notices_with_load():
        """The notices posted while the page loads the history (they come before its answer)."""
        with lumen.condition:
            start = len(lumen.frames)
        lumen.invoke('load_state')
        with lumen.condition:
            posted = [json.loads(f[1]) for f in lumen.frames[start:] if f[0] == 'post']
        return [p['payload'] for p in posted if p.get('event') == 'notice']

    register_runtime()
    # Each reload loads the history again: a small one (the prefix may hold a large one from another case).
    shutil.rmtree(roaming_folder(), ignore_errors=True)
    lumen = Lumen().ready()
    try:
        # A hung page is reported again and again until it answers: it is reloaded once.
        for kind, times, sentence in [(1, 1, 'Lumen\'s page stopped unexpectedly and was reloaded.'),
                                      (2, 3, 'Lumen\'s page stopped responding and was reloaded.')]:
            check_equal(lumen.ask('process-failed', f'{kind} {times}'), str(kind), 'the failure raised')
            check_equal(lumen.expect('reload'), PAGE, f'the page reloaded after kind {kind}')
            lumen.ready()
            lumen.window()  # a turn of the UI thread after the reload's navigation
            with lumen.condition:
                reloads = [f for f in lumen.frames if f[0] == 'reload' and not f[2]]
            check_equal(reloads, [], f'reloads beyond the first after kind {kind}')
            check_equal(notices_with_load(), [sentence], f'the notice after kind {kind}')
            check_equal(notices_with_load(), [], 'a notice is told once')

        check_equal(lumen.ask('process-failed', '6'), '6', 'the GPU process failing')
        lumen.window()
        with lumen.condition:
            check(not [f for f in lumen.frames if f[0] in ('reload', 'closed') and not f[2]],
                  'the GPU process failing reloaded or closed something')
        check_equal(notices_with_load(), [], 'no notice for the GPU process')

        lumen.take_all('environment')
        check_equal(lumen.ask('process-failed', '0'), '0', 'the browser process ending')
        lumen.expect('closed')
        check_equal(lumen.expect('environment').split('\n')[0], 'true 0 no-options', 'the runtime started again')
        check_equal(lumen.expect('controller'), 'LumenMain', 'a new web view in the same window')
        lumen.ready()
        check_equal(notices_with_load(), ['Lumen\'s web view stopped unexpectedly and was started again.'],
                    'the notice after the browser process ended')
        check(lumen.window()['visible'], 'the window is still shown')
    finally:
        lumen.close()


def case_visibility():
    register_runtime()
    lumen = Lumen().ready()
    try:
        check_equal(lumen.expect('visible'), '1', 'the web view of the window shown at start')
        # One change of the web view's visibility for each change of the window's.
        for command, visible in [('hide', '0'), ('show', '1'), ('minimise', '0'), ('restore', '1')]:
            lumen.send('show-window', command)
            check_equal(lumen.expect('visible'), visible, f'the web view after {command}')
        # Showing a shown window changes nothing; the window's answer comes after the show has been handled.
        lumen.send('show-window', 'show')
        lumen.window()
        with lumen.condition:
            repeated = [f[1] for f in lumen.frames if f[0] == 'visible' and not f[2]]
        check_equal(repeated, [], 'visibility changes beyond those of the window')
    finally:
        lumen.close()


def case_tray():
    register_runtime()
    lumen = Lumen().ready()
    try:
        entries = ['Open Lumen', 'Open with page context', 'New chat', 'Settings', 'Quit Lumen']
        lumen.send('tray', str(entries.index('New chat')))
        check_equal(lumen.expect('menu').split('\n'), entries, 'the tray menu')
        check_equal(lumen.event('navigate'), 'new', 'choosing New chat')
        lumen.expect('focus')
        lumen.send('tray', str(entries.index('Quit Lumen')))
        lumen.expect('menu')
        check_equal(lumen.wait_exit(), 0, 'the exit code after Quit Lumen')
    finally:
        lumen.close()


def case_tray_restart():
    """Explorer forgets every icon when it restarts, then broadcasts TaskbarCreated: the icon (and with it Quit) is
    added again."""
    register_runtime()
    lumen = Lumen().ready()
    try:
        check_equal(lumen.ask('tray-icon'), 'present', 'the icon after start')
        check_equal(lumen.ask('tray-remove'), 'absent', 'the icon once Explorer has forgotten it')
        check_equal(lumen.ask('taskbar-created'), 'present', 'the icon after TaskbarCreated')
        # And it still opens the menu.
        lumen.send('tray', '-1')
        check('Quit Lumen' in lumen.expect('menu').split('\n'), 'the menu of the icon added again')
    finally:
        lumen.close()


def case_shortcut():
    register_runtime()
    lumen = Lumen().ready()
    chord = f'{MOD_CONTROL | MOD_SHIFT} {VK_SPACE}'
    try:
        check_equal(lumen.ask('hotkey', chord), 'free', 'Ctrl+Shift+Space before it is asked for')
        check_equal(lumen.invoke('set_context_shortcut', {'enabled': True}), None, 'enabling')
        check_equal(lumen.ask('hotkey', chord), 'taken 1409', 'Ctrl+Shift+Space while enabled')
        # Pressed (the facility's first chord has id 1): the page hears of it once the keys are up.
        lumen.send('press', '1')
        check_equal(lumen.event('context-request'), None, 'the event of a press')
        check_equal(lumen.invoke('set_context_shortcut', {'enabled': False}), None, 'disabling')
        check_equal(lumen.ask('hotkey', chord), 'free', 'Ctrl+Shift+Space once released')
    finally:
        lumen.close()


def case_per_user_runtime():
    """A runtime installed for this user only (no administrator) is found as well."""
    try:
        install_runtimes(('user', RUNTIME_FOLDER, True))
        lumen = Lumen()
        try:
            check_equal(lumen.expect('environment').split('\n')[0], 'true 0 no-options', 'the runtime started')
            lumen.ready()
        finally:
            lumen.close()
    finally:
        register_runtime()


def case_no_runtime():
    application = r'C:\Program Files (x86)\Microsoft\EdgeWebView\Application' + '\\'
    try:
        for what, runtimes in [
            ('nothing registered', []),
            # Registrations left behind by an uninstall, naming folders without the runtime's library.
            ('registrations without the runtime', [('user', application + '99.0.9999.1', False),
                                                   ('machine-64', application + '121.0.2277.83', False)]),
            # A runtime too old for the interfaces the host calls.
            ('a runtime too old', [('machine', application + '90.0.818.66', True)]),
        ]:
            install_runtimes(*runtimes)
            check_equal(expect_start_failure(MISSING_RUNTIME), MISSING_RUNTIME, what)
    finally:
        register_runtime()


def case_failed_start():
    """Each step of the web view's start failing, the way the stand-in fails it: the call's own result
    (E_ACCESSDENIED), a completion's error (E_OUTOFMEMORY), or success reported without a controller. The reasons
    are Wine's texts for those codes."""
    register_runtime()
    for step, sentence in [('environment', 'The WebView2 Runtime could not be started: Access denied'),
                           ('controller', 'The web view could not be created: Access denied'),
                           ('controller-empty', 'The web view could not be created.'),
                           ('script', 'The page\'s bridge could not be added: Access denied'),
                           ('script-late', 'The page\'s bridge could not be added: Out of memory')]:
        check_equal(expect_start_failure('Lumen could not start: ', fail_step=step),
                    'Lumen could not start: ' + sentence, step)


def png_alpha(png):
    """The alpha channel of an 8-bit RGBA PNG (what Chromium's screenshots are), as rows of bytes."""
    import struct
    import zlib
    check(png[:8] == b'\x89PNG\r\n\x1a\n', 'a PNG')
    at, data, width, height = 8, b'', 0, 0
    while at < len(png):
        length, kind = struct.unpack('>I4s', png[at:at + 8])
        body = png[at + 8:at + 8 + length]
        if kind == b'IHDR':
            width, height, depth, colour = struct.unpack('>IIBB', body[:10])
            check((depth, colour) == (8, 6), f'an RGBA screenshot, got depth {depth} colour type {colour}')
        elif kind == b'IDAT':
            data += body
        at += 12 + length
    raw, stride, rows, previous = zlib.decompress(data), width * 4, [], bytearray(width * 4)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            left = line[x - 4] if x >= 4 else 0
            up, corner = previous[x], previous[x - 4] if x >= 4 else 0
            if kind == 1:
                line[x] = (line[x] + left) & 255
            elif kind == 2:
                line[x] = (line[x] + up) & 255
            elif kind == 3:
                line[x] = (line[x] + (left + up) // 2) & 255
            elif kind == 4:
                guess = left + up - corner
                near = min((abs(guess - left), 0, left), (abs(guess - up), 1, up), (abs(guess - corner), 2, corner))
                line[x] = (line[x] + near[2]) & 255
        rows.append(bytes(line[3::4]))
        previous = line
    return rows


def case_real_page():
    """The built page in Chromium inside lumen.exe's window: served by the host's resource handler under its
    policy, drawn at the window's size, driven with real mouse input, calling through the Windows bridge, and
    hearing the host's messages."""
    sys.path.insert(0, os.path.join(OPTIONS.source, 'tests', 'e2e'))
    import host_windows

    host = host_windows.start()
    try:
        s = host.session
        check_equal(s.run('return location.href'), PAGE, 'the page\'s address')
        s.wait_for('return document.getElementById("lumen-shell").classList.contains("home")')
        # The history was read through the host's resource handler: nothing went wrong on the way.
        check_equal(s.run('return document.querySelector(".notice")?.textContent ?? null'), None, 'the status line')
        # The host's Content-Security-Policy came with the page: an inline script does not run.
        check_equal(s.run_async('const done = arguments[0];'
                                'document.addEventListener("securitypolicyviolation",'
                                '  (e) => done([e.violatedDirective, window.inlineRan === true]), {once: true});'
                                'const script = document.createElement("script");'
                                'script.textContent = "window.inlineRan = true";'
                                'document.head.append(script);'), ['script-src-elem', False],
                    'an inline script under the host\'s policy')
        # The viewport is the web view's bounds: the window's client area at 96 DPI.
        window = host.window()
        width, height = window['rect'][2] - window['rect'][0], window['rect'][3] - window['rect'][1]
        check_equal(s.run('return [innerWidth, innerHeight, devicePixelRatio]'), [width, height, 1],
                    'the viewport')
        # Drawn: the island is opaque where the host's region shows it, and the page is transparent below it.
        alpha = png_alpha(s.screenshot_png())
        check_equal((len(alpha[0]), len(alpha)), (width, height), 'the screenshot\'s size')
        left, top, right, bottom = window['region']
        check_equal(alpha[(top + bottom) // 2][(left + right) // 2], 255, 'the island\'s middle')
        check_equal(set(alpha[height - 1]), {0}, 'the bottom row, below the island')
        # A call through the Windows bridge, answered by the host.
        check_equal(s.invoke('displays'), {'ok': [f'\\\\.\\DISPLAY1 \u00b7 {window["screen"][0]} \u00d7 '
                                                  f'{window["screen"][1]}']}, 'the display list')
        # A real click, then a message from the host: a second start sends the page home.
        s.click('[data-action="history"]')
        s.wait_for('return document.getElementById("lumen-shell").classList.contains("history")')
        check_equal(host.host.second_start(host.data)[0], 0, 'the second lumen.exe\'s exit code')
        s.wait_for('return document.getElementById("lumen-shell").classList.contains("home")')
        # The page cannot leave its origin: the host's NavigationStarting cancels it, and its NewWindowRequested
        # takes a new window, which then never opens.
        lumen, browser = host.lumen, host.lumen.web_view.browser
        lumen.take_all('navigation')
        s.run('location.href = "https://example.com/"')
        s.wait_for('return document.readyState === "complete" && !!window.lumenHost')
        check_equal(s.run('return location.href'), PAGE, 'the page after trying to navigate away')
        s._page('Runtime.evaluate', {'expression': 'window.open("https://example.com/")', 'userGesture': True})
        deadline = time.monotonic() + 15
        while True:
            pages = [t for t in browser.call('Target.getTargets')['targetInfos'] if t['type'] == 'page']
            if (lumen.web_view.windows_opened, len(pages)) == (1, 1) or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        check_equal((lumen.web_view.windows_opened, [t['url'] for t in pages]), (1, [PAGE]),
                    'windows opened, and the browser\'s pages after window.open')
        check_equal(host.problems(), [], 'problems below the page')
    finally:
        host.stop()


def settled(session, script, expected, what, timeout=30):
    """Waits until `script` answers `expected`, through a reload or a new web view (while no document, or no
    page, is there to ask, the question fails and is asked again)."""
    from webdriver import WebDriverError
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = session.run(script)
        except WebDriverError as error:
            last = error
        if last == expected:
            return
        time.sleep(0.05)
    raise Failure(f'{what}: expected {expected!r}, last {last!r}')


def case_real_page_engine():
    """What the web engine does for the host, in Chromium: the rasterization scale as the page's pixel ratio,
    the window's visibility as the page's, files dropped on the page reaching the host by their paths, and the
    renderer or the whole browser ending, which the host recovers from and tells the student."""
    sys.path.insert(0, os.path.join(OPTIONS.source, 'tests', 'e2e'))
    import host_windows
    status = 'return document.querySelector(".notice[role=status] span")?.textContent ?? ""'

    host = host_windows.start(env={'LUMEN_STANDIN_SCALE': '1.25'})
    folder = tempfile.mkdtemp(prefix='lumen-drop-')
    try:
        s, lumen = host.session, host.lumen
        # The page lays out in the window's pixels at the scale the web view draws with.
        left, top, right, bottom = host.window()['rect']
        check_equal(s.run('return [innerWidth, innerHeight, devicePixelRatio]'),
                    [round((right - left) / 1.25), round((bottom - top) / 1.25), 1.25], 'the viewport at 125 %')
        check_equal(lumen.ask('scale', '1.5'), 'changed', 'the text size raised')
        s.wait_for('return devicePixelRatio === 1.5')
        left, top, right, bottom = host.window()['rect']
        check_equal(s.run('return [innerWidth, innerHeight]'), [round((right - left) / 1.5),
                                                                round((bottom - top) / 1.5)], 'the viewport at 150 %')

        s.run('window.seen = [];'
              'document.addEventListener("visibilitychange", () => seen.push(document.visibilityState));')
        for command, state in [('hide', 'hidden'), ('show', 'visible')]:
            lumen.send('show-window', command)
            s.wait_for('return seen[seen.length - 1] === arguments[0]', 15, state)
        check_equal(s.run('return seen'), ['hidden', 'visible'], 'the page\'s visibility changes')

        notes = os.path.join(folder, 'osmosis notes \u2713.txt')
        with open(notes, 'w', encoding='utf-8') as f:
            f.write('Water moves to the saltier side \u2713\n')
        s.click('#lumen-shell')
        host.host.drop_files(host, [notes])
        s.wait_for('return [...document.querySelectorAll(".chip")].some((c) => c.textContent.includes('
                   '"osmosis notes \u2713.txt"))', 30)

        lumen.web_view.crash_renderer()
        check_equal(lumen.expect('reload'), PAGE, 'the page reloaded after its renderer ended')
        settled(s, status, 'Lumen\'s page stopped unexpectedly and was reloaded.', 'the notice after a crash')

        lumen.take_all('environment')
        lumen.web_view.browser.kill()
        lumen.expect('closed')
        check_equal(lumen.expect('environment').split('\n')[0], 'true 0 no-options', 'the runtime started again')
        settled(s, status, 'Lumen\'s web view stopped unexpectedly and was started again.',
                'the notice after the browser ended')
        check_equal(s.run('return devicePixelRatio'), 1.5, 'the new web view\'s scale')
        check_equal(lumen.web_view.crashes, 1, 'renderer crashes seen')
        check_equal(host.problems(), [], 'problems below the page')
    finally:
        host.stop()
        shutil.rmtree(folder, ignore_errors=True)


CASES = {name[len('case_'):]: fn for name, fn in globals().items() if name.startswith('case_')}


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument('case', choices=sorted(CASES))
    for name in ('wine', 'lumen', 'runtime', 'closer', 'page', 'bridge', 'source', 'planted', 'powershell'):
        parser.add_argument('--' + name, required=True)
    OPTIONS = parser.parse_args()
    # The end-to-end host module imports this driver: the same module, with these options.
    sys.modules.setdefault('lumen_e2e', sys.modules[__name__])
    if 'WINEPREFIX' not in os.environ:
        print('WINEPREFIX must name the test prefix', file=sys.stderr)
        return 2
    os.environ.setdefault('WINEDEBUG', '-all')
    started = time.monotonic()
    try:
        CASES[OPTIONS.case]()
    except Failure as failure:
        traceback.print_exc()
        print(f'FAILED: {failure}', file=sys.stderr)
        return 1
    print(f'{OPTIONS.case}: passed in {time.monotonic() - started:.1f} s')
    return 0


if __name__ == '__main__':
    sys.exit(main())
