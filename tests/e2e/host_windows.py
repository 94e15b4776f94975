"""lumen.exe under Wine as an end-to-end host: the real Windows program with the stand-in WebView2 Runtime, whose
web engine is a real Chromium (backend/tests/windows/chromium_webview.py), so the built page runs with the
Windows bridge script inside lumen.exe's window, served by its resource handler and talking to its bridge.

`start()` answers a WindowsHost whose `session` has the API and meaning of webdriver.Session: `run` takes a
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
from webdriver import HITTABLE, WebDriverError  # noqa: E402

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


class Session:
    """The page inside lumen.exe, driven through Chromium's DevTools protocol like webdriver.Session drives
    WebKit's."""

    def __init__(self, host):
        self.host = host

    def _page(self, method, params=None, timeout=60):
        view = self.host.lumen.web_view
        if view.session is None:
            raise WebDriverError(f'no page is open{self.host.problems_text()}')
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

    def invoke(self, name, args=None):
        """Calls a backend command through the real bridge; answers {'ok': result} or {'error': sentence}."""
        return self.run_async(
            'const done = arguments[arguments.length - 1];'
            'window.lumenHost.invoke(arguments[0], arguments[1])'
            '.then((ok) => done({ok}), (e) => done({error: String(e && e.message || e)}));',
            name, args or {})

    def wait_for(self, script, timeout=15, *args):
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            last = self.run(script, *args)
            if last:
                return last
            time.sleep(0.1)
        raise AssertionError(f'timed out waiting for: {script} (last: {last!r}){self.host.problems_text()}')

    def find(self, css):
        if not self.run('return document.querySelector(arguments[0]) !== null', css):
            raise WebDriverError(f'no such element: {css}')
        return css

    def _centre(self, css):
        return self.run('const b = document.querySelector(arguments[0]).getBoundingClientRect();'
                        'return [b.left + b.width / 2, b.top + b.height / 2];', css)

    def click(self, css):
        # As webdriver.Session: wait until the element's centre is what a click there reaches, then press there.
        self.wait_for(HITTABLE, 15, css)
        x, y = self._centre(css)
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
                typed = '\r' if char == '\n' else char
                if modifiers & 3:  # Control or Alt: a shortcut, not text
                    self._key(char, '', ord(char.upper()) if char.isalnum() else 0, '', modifiers)
                else:
                    self._key(char, '', 13 if typed == '\r' else 0, typed, modifiers)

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
        left, top, right, bottom = self.host.window()['rect']
        return {'x': left, 'y': top, 'width': right - left, 'height': bottom - top}

    def screenshot_png(self):
        return base64.b64decode(self._page('Page.captureScreenshot', {'format': 'png'})['data'])

    def close(self):
        self.host.stop()


class WindowsHost:
    """lumen.exe started under Wine with the Chromium web view; `session` drives its page."""

    def __init__(self, args=(), env=None, data_dir=None):
        if 'WINEPREFIX' not in os.environ:
            os.environ['WINEPREFIX'] = os.path.join(windows_build(), 'wine-prefix')
        os.environ.setdefault('WINEDEBUG', '-all')
        if lumen_e2e.OPTIONS is None:
            lumen_e2e.OPTIONS = _options()
        lumen_e2e.register_runtime()
        self.folder = None
        if data_dir is None:
            self.folder = tempfile.mkdtemp(prefix='lumen-windows-e2e-')
            data_dir = os.path.join(self.folder, 'data')
        self.data = data_dir
        self.lumen = lumen_e2e.Lumen(env=env, args=['--data-dir', chromium_webview.windows_path(data_dir), *args],
                                     web_view=chromium_webview.ChromiumWebView)
        self.session = Session(self)
        self.lumen.ready()
        self.session.wait_for('return !!window.lumenHost && document.readyState === "complete"', 30)

    # ---- what the host side needs -------------------------------------------------------------------------

    def running(self):
        return self.lumen.process.poll() is None

    def window(self):
        """The window as Win32 has it: rect and region (physical pixels), visible, topmost, the screen's size."""
        return self.lumen.window()

    def tray(self, choose=None):
        """Opens the tray icon's menu and chooses the entry at index `choose` (None: closes it); answers the
        entries' labels."""
        self.lumen.send('tray', str(-1 if choose is None else choose))
        return self.lumen.expect('menu').split('\n')

    def tray_entry(self, label):
        entries = self.tray()
        return self.tray(entries.index(label))

    def press_context_shortcut(self):
        """What Windows posts when the context shortcut (the first registered chord) is pressed."""
        self.lumen.send('press', '1')

    def start_again(self, *args):
        """A second lumen.exe, as the student starting it again; answers its exit code."""
        return lumen_e2e.wine(lumen_e2e.OPTIONS.lumen, '--data-dir', chromium_webview.windows_path(self.data),
                              *args)[0]

    def credential(self, target):
        """A generic credential from Credential Manager: 'persist=N\\n<secret>', or 'missing <error>'."""
        return self.lumen.ask('credential', target)

    def problems(self):
        """What went wrong below the page: WebView2 called off its thread, or the web view's relay failing."""
        with self.lumen.condition:
            return [f'WebView2 called off its thread: {call}' for call in self.lumen.wrong_thread] + \
                [f'relay: {error}' for error in self.lumen.web_view.errors]

    def problems_text(self):
        found = self.problems()
        return '' if not found else '; ' + '; '.join(found)

    def stop(self):
        self.lumen.close()
        if self.folder is not None:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None


def start(args=(), env=None, data_dir=None):
    return WindowsHost(args=args, env=env, data_dir=data_dir)
