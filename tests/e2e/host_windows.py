"""lumen.exe under Wine as an end-to-end host: the real Windows program with the stand-in WebView2 Runtime, whose
web engine is a real Chromium (backend/tests/windows/chromium_webview.py), so the built page runs with the
Windows bridge script inside lumen.exe's window, served by its resource handler and talking to its bridge.

WindowsHost is the suite's host for hosts.py; its start() (and this module's, for a lumen.exe of its own) answers
a WindowsLumen whose `session` has the API and meaning of webdriver.Session: `run` takes a
function body with `arguments`, clicks wait until the element is what a click at its centre reaches and then
press the mouse there, typing sends keys, and screenshots are the page as Chromium draws it.

Needs an X display (Wine draws the window), Debian's chromium, and the Windows build: LUMEN_WINDOWS_BUILD names its
folder (build/windows-cross by default), WINEPREFIX its test prefix (the build's wine-prefix by default).
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, 'backend', 'tests', 'windows'))

import chromium_webview  # noqa: E402
import lumen_e2e  # noqa: E402
from webdriver import HITTABLE, PageCalls, WebDriverError  # noqa: E402

# HITTABLE, with the element's centre as the answer, once its box is the same two frames in a row.
HITTABLE_STILL = (
    'const hittable = () => {' + HITTABLE + '};'
    'const box = () => {'
    '  const element = document.querySelector(arguments[0]);'
    '  if (!element) return "";'
    '  const b = element.getBoundingClientRect();'
    '  return [b.left, b.top, b.width, b.height].join();'
    '};'
    'return new Promise((answer) => requestAnimationFrame(() => {'
    '  const before = box();'
    '  requestAnimationFrame(() => {'
    '    if (!hittable() || box() !== before) return answer(null);'
    '    const b = document.querySelector(arguments[0]).getBoundingClientRect();'
    '    answer([b.left + b.width / 2, b.top + b.height / 2]);'
    '  });'
    '}));')

# The keys of WebDriver's Send Keys (its private-use code points) as key events: key, code, virtual key code and
# the text the key types.
KEYS = {
    '\ue003': ('Backspace', 'Backspace', 8, ''),
    '\ue004': ('Tab', 'Tab', 9, ''),
    '\ue006': ('Enter', 'Enter', 13, '\r'),
    '\ue007': ('Enter', 'Enter', 13, '\r'),
    '\ue00c': ('Escape', 'Escape', 27, ''),
    '\ue012': ('ArrowLeft', 'ArrowLeft', 37, ''),
    '\ue013': ('ArrowUp', 'ArrowUp', 38, ''),
    '\ue014': ('ArrowRight', 'ArrowRight', 39, ''),
    '\ue015': ('ArrowDown', 'ArrowDown', 40, ''),
    '\ue017': ('Delete', 'Delete', 46, ''),
}
# Modifier keys stay down until the NULL key or the end of the text, as WebDriver has them (DevTools' bits).
MODIFIERS = {'\ue008': ('Shift', 16, 8), '\ue009': ('Control', 17, 2), '\ue00a': ('Alt', 18, 1),
             '\ue03d': ('Meta', 91, 4)}
NULL_KEY = '\ue000'
# Plain text longer than this arrives as one text input (what an input method commits) instead of key by key.
KEYED_RUN = 200


def windows_build():
    return os.environ.get('LUMEN_WINDOWS_BUILD', os.path.join(REPO, 'build', 'windows-cross'))


def _options():
    """What the Windows driver needs to know of the build: the same names as its own command line."""
    build = windows_build()
    return types.SimpleNamespace(
        wine=os.environ.get('LUMEN_WINE') or shutil.which('wine') or 'wine',
        lumen=os.environ.get('LUMEN_EXE', os.path.join(build, 'backend', 'lumen.exe')),
        runtime=os.environ.get('LUMEN_STANDIN_RUNTIME',
                               os.path.join(build, 'backend', 'tests', 'windows', 'EmbeddedBrowserWebView.dll')))


class Session(PageCalls):
    """The page inside lumen.exe, driven through Chromium's DevTools protocol like webdriver.Session drives
    WebKit's."""

    def __init__(self, lumen):
        self.lumen = lumen

    def _page(self, method, params=None, timeout=60):
        view = self.lumen.lumen.web_view
        if view.session is None:
            raise WebDriverError(f'no page is open{self.lumen.problems_text()}')
        return view.browser.call(method, params, view.session, timeout=timeout)

    def _evaluate(self, expression, timeout):
        try:
            reply = self._page('Runtime.evaluate', {'expression': expression, 'awaitPromise': True,
                                                    'returnByValue': True}, timeout=timeout)
        except chromium_webview.DevToolsError as error:
            raise WebDriverError(str(error)) from None
        if 'exceptionDetails' in reply:
            details = reply['exceptionDetails']
            raise WebDriverError(details.get('exception', {}).get('description') or details.get('text'))
        return reply['result'].get('value')

    def run(self, script, *args):
        """Runs `script` (a function body) in the page and answers its return value."""
        return self._evaluate(f'(function() {{\n{script}\n}}).apply(window, {json.dumps(list(args))})', 30)

    def run_async(self, script, *args, timeout=30):
        """Runs `script` with a `done` callback as its last argument."""
        return self._evaluate(
            f'new Promise((done) => {{ (function() {{\n{script}\n}}).apply(window, '
            f'[...{json.dumps(list(args))}, done]); }})', timeout)

    def problems(self):
        return self.lumen.problems_text()

    def find(self, css):
        if not self.run('return document.querySelector(arguments[0]) !== null', css):
            raise WebDriverError(f'no such element: {css}')
        return css

    def click(self, css):
        # As webdriver.Session: wait until the element's centre is what a click there reaches, then press there.
        # The centre is read in the same turn as the hit, once the element has stood still for a frame (the
        # island's views slide and grow), and pressed at once: between a question and the press, the page
        # would otherwise lay out again and the press land beside the element.
        x, y = self.wait_for(HITTABLE_STILL, 15, css)
        self._page('Input.dispatchMouseEvent', {'type': 'mouseMoved', 'x': x, 'y': y, 'button': 'none'})
        for kind, buttons in (('mousePressed', 1), ('mouseReleased', 0)):
            self._page('Input.dispatchMouseEvent', {'type': kind, 'x': x, 'y': y, 'button': 'left',
                                                    'buttons': buttons, 'clickCount': 1})

    def _focus(self, css):
        # Send Keys' focusing: an element not yet focused gets the focus with the caret after its text.
        self.run('const e = document.querySelector(arguments[0]);'
                 'if (document.activeElement !== e) {'
                 '  e.focus();'
                 '  if (typeof e.value === "string" && e.setSelectionRange) {'
                 '    try { e.setSelectionRange(e.value.length, e.value.length); } catch (_) {}'
                 '  }'
                 '}', css)

    def _key(self, key, code, virtual_key, text, modifiers):
        down = {'type': 'keyDown' if text else 'rawKeyDown', 'key': key, 'code': code,
                'windowsVirtualKeyCode': virtual_key, 'modifiers': modifiers}
        if text:
            down.update(text=text, unmodifiedText=text)
        self._page('Input.dispatchKeyEvent', down)
        self._page('Input.dispatchKeyEvent', {'type': 'keyUp', 'key': key, 'code': code,
                                              'windowsVirtualKeyCode': virtual_key, 'modifiers': modifiers})

    def type_into(self, css, text):
        self._focus(css)
        modifiers = 0
        plain = []

        def flush():
            run = ''.join(plain)
            plain.clear()
            if len(run) > KEYED_RUN:
                self._page('Input.insertText', {'text': run})
                return
            for char in run:
                if char == '\n':  # a line break is typed with Enter, as WebDriver types it
                    self._key(*KEYS['\ue007'], modifiers)
                elif modifiers & 3:  # Control or Alt: a shortcut, not text
                    self._key(char, '', ord(char.upper()) if char.isalnum() else 0, '', modifiers)
                else:
                    self._key(char, '', 0, char, modifiers)

        for char in text:
            if char in KEYS:
                flush()
                self._key(*KEYS[char], modifiers)
            elif char in MODIFIERS:
                flush()
                name, virtual_key, bit = MODIFIERS[char]
                modifiers |= bit
                self._page('Input.dispatchKeyEvent', {'type': 'rawKeyDown', 'key': name,
                                                      'windowsVirtualKeyCode': virtual_key,
                                                      'modifiers': modifiers})
            elif char == NULL_KEY:
                flush()
                modifiers = 0
            else:
                plain.append(char)
        flush()

    def clear(self, css):
        # What a student does: select the whole text and delete it; then the focus leaves, as WebDriver's clear
        # ends.
        self._focus(css)
        self.run('const e = document.querySelector(arguments[0]);'
                 'if (typeof e.select === "function") e.select();'
                 'else document.getSelection().selectAllChildren(e);', css)
        self._key(*KEYS['\ue003'], 0)
        self.run('document.querySelector(arguments[0]).blur()', css)

    def window_rect(self):
        left, top, right, bottom = self.lumen.window()['rect']
        return {'x': left, 'y': top, 'width': right - left, 'height': bottom - top}

    def screenshot_png(self):
        return base64.b64decode(self._page('Page.captureScreenshot', {'format': 'png'})['data'])

    def close(self):
        self.lumen.stop()


class WindowsLumen:
    """One lumen.exe under Wine with the Chromium web view: its page session and its data folder."""

    def __init__(self, host, data, args=(), env=None, keys='memory'):
        self.host = host
        self.data = data
        argv = ['--data-dir', chromium_webview.windows_path(data), *(['--keys', 'memory'] if keys == 'memory' else []),
                *args]
        self.lumen = lumen_e2e.Lumen(env=env, args=argv, web_view=chromium_webview.ChromiumWebView)
        self.session = Session(self)
        try:
            self.lumen.ready()
            # The page has loaded once it has its host; a run before then may meet the blank first document.
            deadline = time.monotonic() + 30
            while True:
                try:
                    if self.session.run('return !!window.lumenHost && document.readyState === "complete"'):
                        break
                except WebDriverError:
                    pass
                if time.monotonic() > deadline:
                    raise AssertionError(f'the page did not load{self.problems_text()}')
                time.sleep(0.05)
        except BaseException:
            self.lumen.close()
            raise

    def pid(self, timeout=10):
        """The Unix process that runs lumen.exe."""
        return self.lumen.process.pid

    def running(self):
        return self.lumen.process.poll() is None

    def window(self):
        """The window as Win32 has it: rect and region (physical pixels), visible, topmost, the screen's size."""
        return self.lumen.window()

    def problems(self):
        """What went wrong below the page: WebView2 called off its thread, or the web view's relay failing."""
        with self.lumen.condition:
            return [f'WebView2 called off its thread: {call}' for call in self.lumen.wrong_thread] + \
                [f'relay: {error}' for error in self.lumen.web_view.errors]

    def problems_text(self):
        found = self.problems()
        return '' if not found else '; ' + '; '.join(found)

    def abandon(self):
        """For a lumen.exe that was made to end: lets go of what is left."""
        self.lumen.close()

    def stop(self):
        self.lumen.close()


class WindowsHost:
    """The suite's host (see hosts.py) for lumen.exe under Wine: start() answers a WindowsLumen."""

    name = 'windows'
    page_url = 'https://lumen.localhost/lumen.html'
    system = 'Windows'
    # The sentence a screenshot is answered with here: Wine's PowerShell runs no script.
    CAPTURE_FAILURE = 'Windows returned an unreadable result'

    def __init__(self):
        if 'WINEPREFIX' not in os.environ:
            os.environ['WINEPREFIX'] = os.path.join(windows_build(), 'wine-prefix')
        os.environ.setdefault('WINEDEBUG', '-all')
        if lumen_e2e.OPTIONS is None:
            lumen_e2e.OPTIONS = _options()
        self.binary = lumen_e2e.OPTIONS.lumen
        self.current = None
        self._registered = False

    def start(self, data, args=(), env=None, output=None, keys='memory', timeout=30):
        """Starts lumen.exe on the data folder `data` (a path of this machine); `env` is added to the caller's
        environment; `keys` 'memory' keeps keys in the process, 'system' in Credential Manager. Its output is
        kept for the failure message (`output` is the Linux host's)."""
        self.wait_until_gone()
        if not self._registered:
            lumen_e2e.register_runtime()
            self._registered = True
        self.current = WindowsLumen(self, data, args=args, env=env, keys=keys)
        return self.current

    def running(self):
        return self.current is not None and self.current.running()

    def wait_until_gone(self, timeout=15):
        if self.current is not None:
            try:
                self.current.lumen.process.wait(timeout)
            except subprocess.TimeoutExpired:
                raise AssertionError('the previous lumen.exe did not exit') from None

    def second_start(self, data):
        """Starts lumen.exe again on `data` while one runs; answers its exit code and error output."""
        # A file: Wine's helpers hold a pipe open after the program ends.
        with lumen_e2e.Output() as errors:
            second = subprocess.Popen([lumen_e2e.OPTIONS.wine, self.binary, '--data-dir',
                                       chromium_webview.windows_path(data), '--keys', 'memory'],
                                      stdout=subprocess.DEVNULL, stderr=errors.file)
            try:
                code = second.wait(60)
            except subprocess.TimeoutExpired:
                second.kill()
                second.wait()
                raise AssertionError('the second lumen.exe did not exit') from None
            return code, errors.text()

    def tray_entries(self, lumen):
        lumen.lumen.send('tray', '-1')
        return lumen.lumen.expect('menu').split('\n')

    def choose_tray_entry(self, lumen, label):
        # The menu as the icon's right click opens it, the entry chosen with the keyboard.
        entries = self.tray_entries(lumen)
        lumen.lumen.send('tray', str(entries.index(label)))
        lumen.lumen.expect('menu')

    def press_context_shortcut(self, lumen):
        # What Windows posts when the chord (the first one registered) is pressed.
        lumen.lumen.send('press', '1')

    def drop_files(self, lumen, paths):
        """Drags `paths` over the page and drops them once the page shows the drop zone, as Chromium hands a drag
        from another application to the page."""
        s = lumen.session
        x, y = s.run('const r = document.getElementById("lumen-shell").getBoundingClientRect();'
                     'return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];')
        data = {'items': [], 'files': [os.path.abspath(p) for p in paths], 'dragOperationsMask': 1}
        s._page('Input.dispatchDragEvent', {'type': 'dragEnter', 'x': x, 'y': y, 'data': data})
        deadline = time.monotonic() + 15
        while not s.run('return document.getElementById("lumen-shell").classList.contains("drop-zone")'):
            if time.monotonic() > deadline:
                raise AssertionError('the page never showed the files over it')
            s._page('Input.dispatchDragEvent', {'type': 'dragOver', 'x': x, 'y': y, 'data': data})
            time.sleep(0.05)
        s._page('Input.dispatchDragEvent', {'type': 'drop', 'x': x, 'y': y, 'data': data})

    def stored_key(self, provider):
        """The key Credential Manager holds for `provider`, or None."""
        answer = self.current.lumen.ask('credential', f'{provider}.com.kestrow.lumen')
        return None if answer.startswith('missing ') else answer.split('\n', 1)[1]

    def remove_stored_key(self, provider):
        if self.current is not None and self.current.running():
            self.current.lumen.ask('credential-delete', f'{provider}.com.kestrow.lumen')

    def capture_failure(self):
        return self.CAPTURE_FAILURE


def start(args=(), env=None, data_dir=None):
    """A lumen.exe of its own, on a temporary data folder unless `data_dir` names one; stop() removes it."""
    folder = None
    if data_dir is None:
        folder = tempfile.mkdtemp(prefix='lumen-windows-e2e-')
        data_dir = os.path.join(folder, 'data')
    lumen = WindowsHost().start(data_dir, args=args, env=env)
    if folder is not None:
        stop = lumen.stop

        def stop_and_remove():
            stop()
            shutil.rmtree(folder, ignore_errors=True)
        lumen.stop = stop_and_remove
    return lumen
