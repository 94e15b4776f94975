"""The web engine's side of the stand-in WebView2 Runtime, played by a real Chromium: Debian's chromium, headless,
with a private profile and no network, driven over the DevTools protocol on a pipe (standard library only).

lumen.exe talks to the stand-in runtime (webview2_standin.cpp) as to WebView2; the stand-in reports each call
as a frame and takes the page's side back as frames. ChromiumWebView turns those frames into what the runtime
does with them in its own browser: the environment starts a browser, the controller opens a page whose viewport
is the controller's bounds at its rasterization scale, scripts added before each document, navigation, the
app's origin answered by lumen.exe's own resource handler (status, headers and policy as it gives them), and
window.chrome.webview in every document, whose messages go to the host's WebMessageReceived handler and to which
the host's posts arrive as message events. A renderer that crashes, or a browser that exits, is reported to the
host as ProcessFailed of the kind the runtime uses.

Where Chromium's protocol has nothing to match the runtime, the relay leaves it out: a renderer that hangs
(the runtime's "unresponsive" failure) is never reported, the page keeps the focus while its window is
hidden or another window is active (headless pages have no window focus; focus emulation stands in for a
focused window), and a hidden page's timers and frames are not slowed as the runtime slows them.
"""
import base64
import fcntl
import json
import os
import queue
import shutil
import signal
import subprocess
import tempfile
import threading

CHROMIUM = '/usr/bin/chromium'

# The runtime's kinds of process failure (COREWEBVIEW2_PROCESS_FAILED_KIND).
BROWSER_PROCESS_EXITED, RENDER_PROCESS_EXITED = 0, 1

# What every document gets before any script of the host's: window.chrome.webview as the runtime defines it. The
# binding (Runtime.addBinding) carries the page's messages out; the runtime's own calls come in through
# `__lumenRuntime`, which only this relay calls (the page never needs it, and a page that did could only post to
# itself).
WEBVIEW_SCRIPT = r"""
(() => {
  const out = globalThis.__lumenRuntimeOut;
  delete globalThis.__lumenRuntimeOut;
  if (typeof out !== 'function' || globalThis.chrome?.webview) return;
  const held = new Map();
  let nextHeld = 1;
  let visible = __VISIBLE__;
  class WebView extends EventTarget {
    postMessage(message) {
      send(message, null);
    }
    postMessageWithAdditionalObjects(message, objects) {
      if (objects === null || objects === undefined) return send(message, null);
      const files = Array.from(objects);
      for (const file of files) {
        if (!(file instanceof File)) throw new TypeError('Only files can be sent with a message.');
      }
      const key = nextHeld++;
      held.set(key, files);
      send(message, {key, count: files.length});
    }
  }
  function send(message, files) {
    const json = JSON.stringify(message);
    if (json === undefined) throw new TypeError('The message cannot be serialized.');
    out(JSON.stringify({source: location.href, string: typeof message === 'string', json, files}));
  }
  const webview = new WebView();
  globalThis.chrome = Object.assign(globalThis.chrome || {}, {webview});
  for (const [name, value] of [['visibilityState', () => (visible ? 'visible' : 'hidden')],
                               ['hidden', () => !visible]]) {
    Object.defineProperty(document, name, {get: value, configurable: true});
  }
  Object.defineProperty(globalThis, '__lumenRuntime', {value: Object.freeze({
    deliver(text, asJson) {
      webview.dispatchEvent(new MessageEvent('message', {data: asJson ? JSON.parse(text) : text}));
    },
    files(key) {
      const files = held.get(key) || [];
      held.delete(key);
      return files;
    },
    visible(shown) {
      if (shown === visible) return;
      visible = shown;
      document.dispatchEvent(new Event('visibilitychange'));
    },
  })});
})();
"""


class DevToolsError(Exception):
    pass


def _above_four(descriptor):
    moved = fcntl.fcntl(descriptor, fcntl.F_DUPFD_CLOEXEC, 10)
    os.close(descriptor)
    return moved


class DevTools:
    """One Chromium process and its DevTools pipe: commands answered by id, events handed to `on_event` in order
    on a thread of their own (so that a handler may itself wait for commands), and `on_exit` called once if the
    browser ends before `close`."""

    def __init__(self, on_event, on_exit, extra_args=()):
        self.profile = tempfile.mkdtemp(prefix='lumen-chromium-')
        self.log = open(os.path.join(self.profile, 'stderr.log'), 'wb')
        to_browser_read, self._to_browser = os.pipe()
        self._from_browser, from_browser_write = os.pipe()
        # The browser's ends above 4, so that giving them the numbers 3 and 4 overwrites neither.
        to_browser_read, from_browser_write = _above_four(to_browser_read), _above_four(from_browser_write)
        args = [
            CHROMIUM, '--headless=new', '--remote-debugging-pipe', f'--user-data-dir={self.profile}',
            '--no-sandbox', '--disable-gpu', '--no-first-run', '--no-default-browser-check',
            '--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-quic',
            '--disable-extensions', '--disable-default-apps', '--mute-audio', '--password-store=basic',
            # No network: every name resolves to nothing, and 127.0.0.1 is the only address left.
            '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
            # Timers and frames keep running while the page is drawn off screen, as in a shown window.
            '--disable-background-timer-throttling', '--disable-renderer-backgrounding',
            '--disable-backgrounding-occluded-windows',
            *extra_args, 'about:blank']
        # The protocol's pipe is the browser's descriptors 3 (commands in) and 4 (answers and events out).
        self.process = subprocess.Popen(
            ['/bin/bash', '-c', f'exec "$0" "$@" 3<&{to_browser_read} 4>&{from_browser_write}', *args],
            pass_fds=(to_browser_read, from_browser_write), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=self.log, start_new_session=True)
        os.close(to_browser_read)
        os.close(from_browser_write)
        self._lock = threading.Lock()  # the ids and the commands waiting for them
        self._write_lock = threading.Lock()  # whole messages on the pipe, never holding up the reader
        self._next_id = 1
        self._waiting = {}
        self._events = queue.Queue()
        self._on_event = on_event
        self._on_exit = on_exit
        self.closing = False
        self.ended = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._dispatch, daemon=True).start()
        threading.Thread(target=self._watch, daemon=True).start()

    def _watch(self):
        # The browser's helpers (renderer, GPU, zygote) end with it, as they do when the runtime's browser
        # process ends; the pipe then closes even if one of them still held it.
        self.process.wait()
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except OSError:
            pass

    def _read(self):
        # A message of tens of megabytes (a save the page posts) arrives in many reads: each read is searched for
        # the end once, and the pieces joined once.
        pieces = []
        try:
            while True:
                chunk = os.read(self._from_browser, 1 << 20)
                if not chunk:
                    break
                start = 0
                while (end := chunk.find(b'\0', start)) >= 0:
                    pieces.append(chunk[start:end])
                    self._receive(json.loads(b''.join(pieces)))
                    pieces = []
                    start = end + 1
                pieces.append(chunk[start:])
        finally:
            with self._lock:
                waiting, self._waiting = self._waiting, {}
            for slot in waiting.values():
                slot.put({'error': {'message': self.ended_text()}, 'ended': True})
            self.ended.set()
            self._events.put(None)

    def ended_text(self):
        """That the browser ended, with the last of what it said."""
        try:
            with open(self.log.name, 'rb') as f:
                said = f.read()[-600:].decode('utf-8', 'replace').strip()
        except OSError:
            said = ''
        return 'the browser ended' + (f'; it said: {said}' if said else '')

    def _receive(self, message):
        if 'id' in message:
            with self._lock:
                slot = self._waiting.pop(message['id'], None)
            if slot is not None:
                slot.put(message)
        else:
            self._events.put(message)

    def _dispatch(self):
        try:
            while True:
                event = self._events.get()
                if event is None:
                    break
                self._on_event(event['method'], event.get('params', {}), event.get('sessionId'))
        finally:
            self.process.wait()
            if not self.closing:
                self._on_exit()

    def start(self, method, params=None, session=None):
        """Sends a command; answers a queue that receives its reply."""
        slot = queue.Queue(1)
        with self._lock:
            command_id = self._next_id
            self._next_id += 1
            self._waiting[command_id] = slot
        message = {'id': command_id, 'method': method, 'params': params or {}}
        if session is not None:
            message['sessionId'] = session
        # UTF-8 as it is, not escaped: a history of tens of megabytes in another script would grow sixfold.
        try:
            data = json.dumps(message, ensure_ascii=False).encode() + b'\0'
        except UnicodeEncodeError:  # a lone surrogate, which only an escape can carry
            data = json.dumps(message).encode() + b'\0'
        try:
            with self._write_lock:
                view = memoryview(data)
                while view:
                    view = view[os.write(self._to_browser, view):]
        except OSError:
            with self._lock:
                mine = self._waiting.pop(command_id, None) is not None
            if mine:  # else the reader, seeing the end, has answered it already
                slot.put({'error': {'message': 'the browser ended'}, 'ended': True})
        return slot

    def call(self, method, params=None, session=None, timeout=60):
        try:
            reply = self.start(method, params, session).get(timeout=timeout)
        except queue.Empty:
            raise DevToolsError(f'{method}: no answer in {timeout} s') from None
        if 'error' in reply:
            raise DevToolsError(f'{method}: {reply["error"].get("message")}')
        return reply.get('result', {})

    def close(self):
        self.closing = True
        if self.process.poll() is None:
            try:
                self.call('Browser.close', timeout=5)
            except DevToolsError:
                pass
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for end in (self._to_browser, self._from_browser):
            try:
                os.close(end)
            except OSError:
                pass
        self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)

    def kill(self):
        """Ends the browser as a crash would (the host is told, as for any exit not asked for)."""
        self.process.kill()


def windows_path(path):
    """A file of this machine as Wine's programs name it (Wine maps Z: to the root)."""
    return 'Z:' + os.path.abspath(path).replace('/', '\\')


class ChromiumWebView:
    """The relay between the stand-in runtime's frames and a Chromium page. `send(kind, payload)` sends a frame to
    the stand-in. `frame(kind, payload)` takes each frame from it, and answers True for those that answer the
    relay's own questions (which no test waits for)."""

    def __init__(self, send):
        self._send = send
        self.browser = None
        self.session = None
        self.target = None
        self._lock = threading.Lock()
        self._fetches = []  # requests paused for the host's resource handler, in the order they were asked
        self._navigations = []  # the page's own navigations waiting for the host's NavigationStarting answer
        self._windows = []  # windows the page opened, waiting for the host's NewWindowRequested answer
        self._host_navigation = None  # the address the host navigated to, not yet asked for
        self._filters = []
        self._bounds = (0, 0, 0, 0)
        self._scale = 1.0
        self._visible = True
        self._webview_script = None
        self._host_scripts = []  # [source, identifier] in the order the host added them
        self.errors = []  # what went wrong on the relay's side, for the test's failure message
        self.crashes = 0
        self.windows_opened = 0

    # ---- frames from the stand-in ---------------------------------------------------------------------------

    def frame(self, kind, payload):
        try:
            return self._frame(kind, payload)
        except Exception as error:  # the failure is the test's, told where it asks
            self.errors.append(f'{kind}: {error!r}')
            return False

    def _frame(self, kind, payload):
        if kind == 'response':
            with self._lock:
                request = self._fetches.pop(0)
            self._fulfil(request, payload)
            return True
        if kind == 'navigation':
            with self._lock:
                if not self._navigations:
                    return False  # a test's own question
                request = self._navigations.pop(0)
            if payload == b'allowed':
                self._forward(request)
            else:
                self._command('Fetch.failRequest', {'requestId': request['requestId'], 'errorReason': 'Aborted'})
            return True
        if kind == 'new-window':
            with self._lock:
                if not self._windows:
                    return False  # a test's own question
                target = self._windows.pop(0)
            # Handled: the host took the request, and no window opens (the runtime would open one otherwise).
            if payload == b'handled':
                self._command('Target.closeTarget', {'targetId': target}, session=None)
            return True
        text = payload.decode('utf-8', 'replace')
        if kind == 'environment':
            self._start_browser()
        elif kind == 'controller':
            self._open_page()
        elif kind == 'closed':
            if self.target is not None and self.browser is not None and not self.browser.ended.is_set():
                self._command('Target.closeTarget', {'targetId': self.target}, session=None)
            self.session = self.target = None
        elif kind == 'raster-scale':
            self._scale = float(text)
            self._metrics()
        elif kind == 'bounds':
            self._bounds = tuple(int(v) for v in text.split())
            self._metrics()
        elif kind == 'background':
            alpha, red, green, blue = (int(v) for v in text.split())
            self._command('Emulation.setDefaultBackgroundColorOverride',
                          {'color': {'r': red, 'g': green, 'b': blue, 'a': alpha / 255}})
        elif kind == 'setting':
            self._setting(*text.split('='))
        elif kind == 'filter':
            self._filters.append(text.rsplit(' ', 1)[0])
            self._intercept()
        elif kind == 'script':
            self._host_scripts.append([text, None])
            self._add_host_script(self._host_scripts[-1])
        elif kind == 'navigate':
            self._host_navigation = text
            self._command('Page.navigate', {'url': text})
        elif kind == 'post':
            self._deliver(text, True)
        elif kind == 'post-string':
            self._deliver(text, False)
        elif kind == 'visible':
            self._visible = text == '1'
            self._add_webview_script()
            self._evaluate(f'globalThis.__lumenRuntime?.visible({json.dumps(self._visible)})')
        elif kind == 'focus':
            self._command('Page.bringToFront')
            self._evaluate('window.focus()')
        return False

    def _command(self, method, params=None, session='page'):
        """Sends a command in order with the frames before it; its failure is kept for the test."""
        if self.browser is None:
            return
        if session == 'page':
            if self.session is None:
                return
            session = self.session
        browser = self.browser
        slot = browser.start(method, params, session)

        def check():
            reply = slot.get()
            # A command the browser's end cut short failed with it; the host hears of that end by itself.
            if 'error' in reply and not reply.get('ended'):
                self.errors.append(f'{method}: {reply["error"].get("message")}')
        threading.Thread(target=check, daemon=True).start()

    def _evaluate(self, expression):
        # Lost like the runtime's own posts when no document of the app is there to take them.
        if self.browser is not None and self.session is not None:
            self.browser.start('Runtime.evaluate', {'expression': expression}, self.session)

    # ---- the browser and its page ---------------------------------------------------------------------------

    def _start_browser(self):
        if self.browser is not None:
            self.browser.close()
        self.browser = DevTools(self._event, self._browser_exited)
        self.session = self.target = None

    def _browser_exited(self):
        self.session = None
        self._send('process-failed', str(BROWSER_PROCESS_EXITED))

    def _open_page(self):
        browser = self.browser
        # The browser's first tab is the web view's page: one browser, one controller.
        pages = [t for t in browser.call('Target.getTargets')['targetInfos'] if t['type'] == 'page']
        self.target = pages[0]['targetId'] if pages else \
            browser.call('Target.createTarget', {'url': 'about:blank'})['targetId']
        self.session = browser.call('Target.attachToTarget', {'targetId': self.target, 'flatten': True})['sessionId']
        self._filters = []
        self._webview_script = None
        self._host_scripts = []
        for method, params in [('Page.enable', {}), ('Runtime.enable', {}), ('Inspector.enable', {}),
                               ('Runtime.addBinding', {'name': '__lumenRuntimeOut'}),
                               # A page in a focused window: headless pages otherwise never have the focus.
                               ('Emulation.setFocusEmulationEnabled', {'enabled': True})]:
            browser.call(method, params, self.session)
        # Windows the page opens (window.open, a link to a new window) are told to the host.
        browser.call('Target.setDiscoverTargets', {'discover': True})
        self._add_webview_script()
        self._metrics()

    def _add_webview_script(self):
        """window.chrome.webview, ahead of the host's scripts; added again, and the host's after it, when what a
        new document starts with changes (the page's visibility)."""
        if self.session is None:
            return
        scripts = [script for script in self._host_scripts if script[1] is not None]
        for identifier in [self._webview_script] + [script[1] for script in scripts]:
            if identifier is not None:
                self._command('Page.removeScriptToEvaluateOnNewDocument', {'identifier': identifier})
        source = WEBVIEW_SCRIPT.replace('__VISIBLE__', json.dumps(self._visible))
        self._webview_script = self.browser.call('Page.addScriptToEvaluateOnNewDocument', {'source': source},
                                                 self.session)['identifier']
        for script in scripts:
            self._add_host_script(script)

    def _add_host_script(self, script):
        if self.session is not None:
            script[1] = self.browser.call('Page.addScriptToEvaluateOnNewDocument', {'source': script[0]},
                                          self.session)['identifier']

    def _metrics(self):
        left, top, right, bottom = self._bounds
        width, height = right - left, bottom - top
        if width <= 0 or height <= 0 or self.session is None:
            return
        # The bounds are physical pixels; the page lays out in pixels of the rasterization scale.
        self._command('Emulation.setDeviceMetricsOverride', {
            'width': round(width / self._scale), 'height': round(height / self._scale),
            'deviceScaleFactor': self._scale, 'mobile': False})

    def _setting(self, name, value):
        if name == 'IsWebMessageEnabled' and value == '0' and self._webview_script is not None:
            self._command('Page.removeScriptToEvaluateOnNewDocument', {'identifier': self._webview_script})
            self._webview_script = None
        # AreDefaultScriptDialogsEnabled: with no dialog of its own, a page's alert or confirm is dismissed (see
        # _event). The others have no equivalent in a headless browser, which has no browser interface at all:
        # AreDevToolsEnabled, AreDefaultContextMenusEnabled, IsStatusBarEnabled, IsZoomControlEnabled,
        # AreBrowserAcceleratorKeysEnabled (F5, Ctrl+R, Ctrl+P belong to the browser's window), and
        # AreHostObjectsAllowed (no host objects are added).

    def _intercept(self):
        # The host's filters ("<prefix>*") and every document the page navigates to, which NavigationStarting
        # is asked about.
        patterns = [{'urlPattern': f, 'requestStage': 'Request'} for f in self._filters]
        patterns.append({'urlPattern': '*', 'resourceType': 'Document', 'requestStage': 'Request'})
        self._command('Fetch.enable', {'patterns': patterns})

    def _filtered(self, url):
        return any(url.startswith(f[:-1]) for f in self._filters if f.endswith('*'))

    def _event(self, method, params, session):
        try:
            self._handle(method, params, session)
        except Exception as error:  # the failure is the test's, told where it asks
            self.errors.append(f'{method}: {error!r}')

    def _handle(self, method, params, session):
        if method == 'Runtime.bindingCalled' and params.get('name') == '__lumenRuntimeOut':
            self._page_message(json.loads(params['payload']))
        elif method == 'Fetch.requestPaused':
            self._paused(params)
        elif method == 'Inspector.targetCrashed' and session == self.session:
            self.crashes += 1
            self._send('process-failed', str(RENDER_PROCESS_EXITED))
        elif method == 'Target.targetCreated' and params['targetInfo'].get('openerId') == self.target:
            with self._lock:
                self._windows.append(params['targetInfo']['targetId'])
                self.windows_opened += 1
            self._send('new-window', '')
        elif method == 'Page.javascriptDialogOpening':
            self._command('Page.handleJavaScriptDialog', {'accept': False})

    def _paused(self, params):
        url = params["request"]["url"]
        if params.get('resourceType') == 'Document' and params.get('frameId') == self.target:
            if self._host_navigation is not None and url.split('#')[0] == self._host_navigation.split('#')[0]:
                self._host_navigation = None  # the host's own Navigate was asked about before it started
            else:
                with self._lock:
                    self._navigations.append(params)
                self._send('navigation', url)
                return
        self._forward(params)

    def _forward(self, params):
        """A request let through: to the host's resource handler when a filter takes it, else to the network."""
        request_id = params['requestId']
        url, method = params['request']['url'], params['request']['method']
        if self._filtered(url):
            with self._lock:
                self._fetches.append(request_id)
            self._send('fetch', f'{method} {url}')
        else:
            self._command('Fetch.continueRequest', {'requestId': request_id})

    def _fulfil(self, request_id, payload):
        if b'\n' not in payload:  # "none", "unfiltered" or "no view": the host answered nothing
            self._command('Fetch.failRequest', {'requestId': request_id, 'errorReason': 'Failed'})
            return
        status_line, rest = payload.split(b'\n', 1)
        head, body = rest.split(b'\n\n', 1)
        code, _, reason = status_line.decode().partition(' ')
        headers = []
        for line in head.decode('utf-8').split('\r\n'):
            if ': ' in line:
                name, value = line.split(': ', 1)
                headers.append({'name': name, 'value': value})
        self._command('Fetch.fulfillRequest', {'requestId': request_id, 'responseCode': int(code),
                                               'responsePhrase': reason, 'responseHeaders': headers,
                                               'body': base64.b64encode(body).decode()})

    def _page_message(self, message):
        """A message the page posted: to the host's WebMessageReceived, with the paths of any files sent with it
        (the runtime knows each File's file; DOM.getFileInfo reads it)."""
        paths = []
        if message['files'] is not None:
            held = self.browser.call('Runtime.evaluate', {
                'expression': f'globalThis.__lumenRuntime.files({int(message["files"]["key"])})'}, self.session)
            array = held['result']['objectId']
            for index in range(message['files']['count']):
                item = self.browser.call('Runtime.callFunctionOn', {
                    'objectId': array, 'functionDeclaration': f'function() {{ return this[{index}]; }}'},
                    self.session)['result']['objectId']
                paths.append(windows_path(self.browser.call('DOM.getFileInfo', {'objectId': item},
                                                            self.session)['path']))
        text = message['json']
        if message['string']:
            text = json.loads(text)
        lines = [message['source'], 'string' if message['string'] else 'json', str(len(paths)), *paths, text]
        self._send('web-message', '\n'.join(lines))

    def _deliver(self, text, as_json):
        self._evaluate(f'globalThis.__lumenRuntime?.deliver({json.dumps(text, ensure_ascii=False)}, '
                       f'{json.dumps(as_json)})')

    # ---- the test's side ------------------------------------------------------------------------------------

    def crash_renderer(self):
        """Ends the page's renderer as a crash does (the command's own answer is that the target crashed)."""
        self.browser.start('Page.crash', {}, self.session)

    def close(self):
        if self.browser is not None:
            self.browser.close()
            self.browser = None
