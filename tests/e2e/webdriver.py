"""A small W3C WebDriver client (standard library only) and helpers that start Lumen under WebKitWebDriver."""
import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


class WebDriverError(Exception):
    pass


# Whether the first element matching arguments[0] is what a pointer at its centre reaches, once scrolled into its
# list's view as a click would scroll it.
HITTABLE = """
const element = document.querySelector(arguments[0]);
if (!element) return false;
element.scrollIntoView({block: 'nearest', inline: 'nearest'});
const box = element.getBoundingClientRect();
if (box.width === 0 || box.height === 0) return false;
const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
return !!hit && (hit === element || element.contains(hit));
"""


class PageCalls:
    """What every host's page session builds on its own `run` and `run_async`."""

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
        raise AssertionError(f'timed out waiting for: {script} (last: {last!r}){self.problems()}')

    def problems(self):
        """What the host saw go wrong, to add to a failure's message."""
        return ''


class Session(PageCalls):
    def __init__(self, base, session_id):
        self.base = base
        self.id = session_id

    def _call(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(f'{self.base}/session/{self.id}{path}', data=data, method=method,
                                         headers={'Content-Type': 'application/json'})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read() or b'null').get('value')
        except urllib.error.HTTPError as error:
            raise WebDriverError(error.read().decode(errors='replace')) from None

    def run(self, script, *args):
        """Runs `script` (a function body) in the page and answers its return value."""
        return self._call('POST', '/execute/sync', {'script': script, 'args': list(args)})

    def run_async(self, script, *args, timeout=30):
        """Runs `script` with a `done` callback as its last argument."""
        return self._call('POST', '/execute/async', {'script': script, 'args': list(args)}, timeout=timeout)


    def find(self, css):
        found = self._call('POST', '/element', {'using': 'css selector', 'value': css})
        return next(iter(found.values()))

    def click(self, css):
        # A click lands where the element is drawn, and while the island grows, the controls at its foot are laid
        # out but not yet uncovered: wait until the element's centre is what a click there reaches.
        self.wait_for(HITTABLE, 15, css)
        self._call('POST', f'/element/{self.find(css)}/click', {})

    def type_into(self, css, text):
        self._call('POST', f'/element/{self.find(css)}/value', {'text': text})

    def clear(self, css):
        self._call('POST', f'/element/{self.find(css)}/clear', {})

    def window_rect(self):
        return self._call('GET', '/window/rect')

    def screenshot_png(self):
        import base64
        return base64.b64decode(self._call('GET', '/screenshot'))

    def close(self):
        try:
            request = urllib.request.Request(f'{self.base}/session/{self.id}', method='DELETE')
            urllib.request.urlopen(request, timeout=10).read()
        except Exception:
            pass


class Driver:
    """WebKitWebDriver on a free port; each session starts its own Lumen process."""

    def __init__(self, env=None, output=subprocess.DEVNULL):
        """`output` takes the driver's and the app's standard output and error; None shares the caller's."""
        self.port = free_port()
        self.base = f'http://127.0.0.1:{self.port}'
        self.process = subprocess.Popen(['WebKitWebDriver', f'--port={self.port}'], env=env,
                                        stdout=output, stderr=output)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                urllib.request.urlopen(f'{self.base}/status', timeout=1).read()
                return
            except Exception:
                time.sleep(0.05)
        raise RuntimeError('WebKitWebDriver did not start')

    def start_lumen(self, binary, args, timeout=30):
        body = {'capabilities': {'alwaysMatch': {'webkitgtk:browserOptions': {'binary': binary, 'args': args}}}}
        request = urllib.request.Request(f'{self.base}/session', data=json.dumps(body).encode(), method='POST',
                                         headers={'Content-Type': 'application/json'})
        # A Lumen that does not allow automation leaves this request hanging, hence the timeout.
        with urllib.request.urlopen(request, timeout=timeout) as response:
            value = json.loads(response.read())['value']
        return Session(self.base, value['sessionId'])

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
