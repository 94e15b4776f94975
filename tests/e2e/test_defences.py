"""The page's defences in the real Lumen: the Content-Security-Policy and the navigation policy of its host, and a
hostile reply streamed from a provider.

Run through tests/e2e/run, on the host LUMEN_E2E_HOST names; what only the Linux host has (its opener, WebDriver's
window list, Unix children) is skipped elsewhere.
An "outside" server on 127.0.0.1 stands for every host that is not the page's own: it records each request it gets,
so a request that reached it is one that left the page. A stand-in xdg-open on PATH records the links the program
hands to the user's browser.
"""
import os
import shutil
import stat
import tempfile
import time
import unittest

from hosts import HOST, only_on
from mock_provider import MockProvider

APP_PAGE = HOST.page_url
OPENER = '#!/bin/sh\nprintf "%s\\n" "$@" >> "$LUMEN_OPENED_LOG"\n'


def ended_children_of(data_dir):
    """Zombie processes whose parent runs with `data_dir` on its command line (this test's Lumen)."""
    found = []
    for pid in filter(str.isdigit, os.listdir('/proc')):
        try:
            with open(f'/proc/{pid}/stat') as f:
                state, parent = f.read().rsplit(')', 1)[1].split()[:2]
            with open(f'/proc/{parent}/cmdline', 'rb') as f:
                parent_argv = f.read().split(b'\0')
        except OSError:
            continue
        if state == 'Z' and data_dir.encode() in parent_argv:
            found.append(int(pid))
    return found


class Defences(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix='lumen-e2e-defences-')
        cls.data = os.path.join(cls.folder, 'data')
        bin_dir = os.path.join(cls.folder, 'bin')
        os.makedirs(bin_dir)
        opener = os.path.join(bin_dir, 'xdg-open')
        with open(opener, 'w') as f:
            f.write(OPENER)
        os.chmod(opener, stat.S_IRWXU)
        cls.opener = opener
        cls.opened_log = os.path.join(cls.folder, 'opened.txt')
        cls.outside = MockProvider().__enter__()
        cls.provider = MockProvider().__enter__()
        env = dict(os.environ, PATH=f'{bin_dir}:{os.environ["PATH"]}', LUMEN_OPENED_LOG=cls.opened_log)
        cls.lumen = HOST.start(cls.data, env=env)
        cls.session = cls.lumen.session
        cls.session.wait_for('return !!document.getElementById("lumen-shell")')

    @classmethod
    def tearDownClass(cls):
        cls.lumen.stop()
        cls.outside.__exit__(None, None, None)
        cls.provider.__exit__(None, None, None)
        shutil.rmtree(cls.folder, ignore_errors=True)

    def outside_paths(self, settle=1.0):
        time.sleep(settle)
        with self.outside.lock:
            return [r['path'] for r in self.outside.requests]

    def assert_still_the_app(self):
        s = self.session
        self.assertEqual(s.run('return location.href'), APP_PAGE)
        # The marker set at the start survives only in the same document: not even a reload of the app happened.
        self.assertEqual(s.run('return window.__lumenSameDocument'), 1)
        self.assertEqual(s.run('return typeof window.lumenHost.invoke'), 'function')

    def test_1_injected_scripts_and_handlers_do_not_run(self):
        s = self.session
        s.run('window.__lumenSameDocument = 1')
        out = self.outside.url
        s.run('''
            const out = arguments[0];
            const inline = document.createElement('script');
            inline.textContent = 'window.__lumenRan = "inline script"';
            document.body.append(inline);
            const remote = document.createElement('script');
            remote.src = out + '/remote.js';
            document.body.append(remote);
            const data = document.createElement('script');
            data.src = 'data:text/javascript,window.__lumenRan="data script"';
            document.body.append(data);
            const handler = document.createElement('div');
            handler.setAttribute('onclick', 'window.__lumenRan = "handler attribute"');
            document.body.append(handler);
            handler.click();
            const image = document.createElement('img');
            image.setAttribute('onerror', 'window.__lumenRan = "image handler"');
            image.src = 'lumen://localhost/no-such-image.png';
            document.body.append(image);
            setTimeout('window.__lumenRan = "string timer"', 0);
        ''', out)
        time.sleep(1)
        self.assertIsNone(s.run('return window.__lumenRan ?? null'))
        self.assertEqual(self.outside_paths(0), [])
        self.assert_still_the_app()

    def test_2_requests_to_an_outside_host_are_refused(self):
        s = self.session
        attempts = {
            'fetch': 'return fetch(out + "/fetch").then(() => "answered", () => "refused")',
            'xhr': '''return new Promise((done) => { const x = new XMLHttpRequest(); x.open("GET", out + "/xhr");
                      x.onload = () => done("answered"); x.onerror = () => done("refused");
                      try { x.send(); } catch { done("refused"); } })''',
            'websocket': '''return new Promise((done) => { try { const w = new WebSocket(out.replace("http", "ws")
                            + "/ws"); w.onopen = () => done("answered"); w.onerror = () => done("refused"); }
                            catch { done("refused"); } })''',
            'event source': '''return new Promise((done) => { try { const e = new EventSource(out + "/sse");
                               e.onopen = () => done("answered"); e.onerror = () => { e.close(); done("refused"); };
                               } catch { done("refused"); } })''',
            'beacon': 'try { return navigator.sendBeacon(out + "/beacon", "x") ? "queued" : "refused"; }'
                      ' catch { return "refused"; }',
            'image': '''return new Promise((done) => { const i = new Image(); i.onload = () => done("answered");
                        i.onerror = () => done("refused"); i.src = out + "/image.png"; })''',
            'stylesheet': '''return new Promise((done) => { const l = document.createElement("link");
                             l.rel = "stylesheet"; l.href = out + "/sheet.css"; l.onload = () => done("answered");
                             l.onerror = () => done("refused"); document.head.append(l);
                             setTimeout(() => done("refused"), 1500); })''',
            'frame': '''const f = document.createElement("iframe"); f.src = out + "/frame";
                        document.body.append(f); return "inserted"''',
            'worker from a blob': '''return new Promise((done) => { const code = `fetch(${JSON.stringify(out)} +
                  "/worker").then(() => postMessage("answered"), () => postMessage("refused"))`;
                  try { const w = new Worker(URL.createObjectURL(new Blob([code], {type: "text/javascript"})));
                  w.onmessage = (e) => done(e.data); w.onerror = () => done("refused");
                  setTimeout(() => done("no answer"), 3000); } catch { done("refused"); } })''',
        }
        answers = {}
        for name, body in attempts.items():
            answers[name] = s.run_async(
                'const done = arguments[arguments.length - 1]; const out = arguments[0];'
                f'Promise.resolve((() => {{ {body} }})()).then(done, (e) => done("threw " + e));',
                self.outside.url)
        self.assertEqual(self.outside_paths(1.5), [], answers)
        for name in ('fetch', 'xhr', 'websocket', 'event source', 'image'):
            self.assertEqual(answers[name], 'refused', name)
        self.assertIn(answers['worker from a blob'], ('refused', 'no answer'))
        self.assert_still_the_app()

    @only_on('linux', "it counts WebKitWebDriver's windows")
    def test_3_the_page_cannot_navigate_away(self):
        s = self.session
        out = self.outside.url
        ways = {
            'location': 'location.href = out + "/location"',
            'replace': 'location.replace(out + "/replace")',
            'data address': 'location.href = "data:text/html,<p>elsewhere"',
            'blank page': 'location.href = "about:blank"',
            'form': '''const f = document.createElement("form"); f.action = out + "/form"; f.method = "get";
                       document.body.append(f); f.submit()''',
            'link outside the shell': '''const a = document.createElement("a"); a.href = out + "/anchor";
                                         a.textContent = "x"; document.body.append(a); a.click()''',
            'link to a new window': '''const a = document.createElement("a"); a.href = out + "/blank";
                                       a.target = "_blank"; document.body.append(a); a.click()''',
            'window.open': 'return String(window.open(out + "/open"))',
            'refresh': '''const m = document.createElement("meta"); m.httpEquiv = "refresh";
                          m.content = "0;url=" + out + "/refresh"; document.head.append(m)''',
        }
        for name, body in ways.items():
            s.run(f'const out = arguments[0]; {body}', out)
            time.sleep(0.4)
            self.assertEqual(s.run('return location.href'), APP_PAGE, name)
        time.sleep(0.6)
        self.assert_still_the_app()
        self.assertEqual(self.outside_paths(0), [])
        self.assertEqual(len(s._call('GET', '/window/handles')), 1, 'no window was opened')

    @only_on('linux', 'the link goes to a stand-in xdg-open')
    def test_4_a_hostile_reply_streams_in_inert_and_its_link_goes_to_the_browser(self):
        s = self.session
        out = self.outside.url
        self.provider.reply_pieces = [
            'Here is a [useful page](https://example.com/notes?a=1) ',
            f'<img src="{out}/img.png" onerror="window.__lumenRan=1"> <script>window.__lumenRan=2</script>',
            f'\n\n<svg width="9" height="9"><image href="{out}/svg.png" width="9" height="9"/></svg>',
            '\n\n[trap](javascript:window.__lumenRan=3) <span data-action="settings">and more</span>',
            f'\n\n$\\includegraphics{{{out}/tex.png}}$ <iframe src="{out}/frame"></iframe>',
        ]
        s.click('#lumen-shell')
        s.wait_for('return !document.getElementById("lumen-shell").classList.contains("compact")')
        s.wait_for('return !!document.querySelector(\'header [data-action="chat"]\')')
        s.click('header [data-action="chat"]')
        if not s.run('return !!document.querySelector(\'[data-action="freeze"].frozen\')'):
            s.click('header [data-action="freeze"]')
        s.click('.model-button')
        s.wait_for('return !!document.querySelector(".model-picker")')
        s.click('[data-action="select-provider:ollama"]')
        s.wait_for('return document.querySelector(".model-content").dataset.provider === "ollama"')
        s.clear('#endpoint-ollama')
        s.type_into('#endpoint-ollama', self.provider.url)
        s.click('[data-action="save-endpoint:ollama"]')
        s.wait_for('return !!document.querySelector(\'[data-model="llama-mock"]\')', 15)
        s.click('[data-model="llama-mock"]')
        s.wait_for('return document.getElementById("lumen-shell").classList.contains("chat")')
        s.type_into('#draft', 'Show me something')
        s.click('button.send')
        s.wait_for('return document.querySelector(".message.assistant .bubble")?.textContent.includes("and more")'
                   ' && !document.getElementById("lumen-shell").classList.contains("busy")', 20)

        bubble = s.run('''const b = document.querySelector(".message.assistant .bubble");
            return {tags: [...b.querySelectorAll("img, image, script, iframe, [data-action], [onerror]")]
                            .map((e) => e.tagName),
                    links: [...b.querySelectorAll("a[href]")].map((a) => a.getAttribute("href")),
                    ran: window.__lumenRan ?? null}''')
        self.assertEqual(bubble, {'tags': [], 'links': ['https://example.com/notes?a=1'], 'ran': None})

        s.click('.message.assistant .bubble a[href]')
        s.click('.message.assistant .bubble span')
        # A middle click: whatever the engine makes of it, the page stays where it is and no window opens.
        x, y = s.run('const r = document.querySelector(".message.assistant .bubble a[href]").getBoundingClientRect();'
                     'return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]')
        s._call('POST', '/actions', {'actions': [{'type': 'pointer', 'id': 'mouse', 'actions': [
            {'type': 'pointerMove', 'origin': 'viewport', 'x': x, 'y': y},
            {'type': 'pointerDown', 'button': 1}, {'type': 'pointerUp', 'button': 1}]}]})
        time.sleep(0.5)
        self.assertEqual(len(s._call('GET', '/window/handles')), 1, 'no window was opened')
        deadline = time.monotonic() + 10
        while not os.path.exists(self.opened_log) and time.monotonic() < deadline:
            time.sleep(0.1)
        # WebKit also fires a click for the middle button, which the page hands over like any other click.
        with open(self.opened_log) as f:
            opened = f.read().splitlines()
        self.assertIn(opened, (['https://example.com/notes?a=1'], ['https://example.com/notes?a=1'] * 2))
        self.assertFalse(s.run('return document.getElementById("lumen-shell").classList.contains("modal-shell")'))
        self.assertEqual(self.outside_paths(), [])
        self.assertEqual(s.run('return location.href'), APP_PAGE)

    @only_on('linux', "xdg-open's answer and Unix children")
    def test_5_a_link_no_browser_takes_says_so_and_leaves_no_child_behind(self):
        s = self.session
        # xdg-open's answer when no browser or opener is set up.
        with open(self.opener, 'w') as f:
            f.write('#!/bin/sh\nexit 3\n')
        s.click('.message.assistant .bubble a[href]')
        s.wait_for('return document.querySelector(".notice[role=status] span")?.textContent === arguments[0]', 15,
                   'No web browser could be started to open the link: none is set up on this computer.')
        self.assertEqual(ended_children_of(self.data), [], 'no ended child of Lumen waits to be collected')


if __name__ == '__main__':
    unittest.main(verbosity=2)
