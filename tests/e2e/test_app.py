"""The real Lumen on the host LUMEN_E2E_HOST names: its first start, the bridge, its views, its window's size, a
second start and the tray menu.

Run through tests/e2e/run.
"""
import json
import os
import shutil
import tempfile
import time
import unittest

from hosts import HOST


# Whether the viewport and the shell are as they were at the last poll.
SETTLED = ('const now = JSON.stringify([innerWidth, innerHeight,'
           ' document.getElementById("lumen-shell").getBoundingClientRect()]);'
           'const same = window.__lumenLastBox === now; window.__lumenLastBox = now; return same;')


class LumenApp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix='lumen-e2e-')
        cls.data = os.path.join(cls.folder, 'data')
        cls.lumen = HOST.start(cls.data)
        cls.session = cls.lumen.session

    @classmethod
    def tearDownClass(cls):
        cls.lumen.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def shell_classes(self):
        return self.session.run('const s = document.getElementById("lumen-shell"); return s ? s.className : "";')

    def expand(self):
        # Hovering opens the island; a click on the shell moves the pointer there.
        self.session.click('#lumen-shell')
        self.session.wait_for('return !document.getElementById("lumen-shell").classList.contains("compact")')

    def go_home(self):
        s = self.session
        if 'modal-shell' in self.shell_classes():
            s.click('[data-action="close-modal"]')
            # The window takes the island's new size a moment later, and the controls move with it: a click
            # aimed before that lands beside them.
            s.wait_for(SETTLED)
        s.wait_for('return !!document.querySelector(\'header [data-action="home"]\')')
        s.click('header [data-action="home"]')
        self.session.wait_for('return document.getElementById("lumen-shell").classList.contains("home")')

    def wait_for_rect(self, wanted, timeout=5):
        # The X server applies a move or resize asynchronously; the answer above is what was asked of it.
        deadline = time.monotonic() + timeout
        while True:
            r = self.session.window_rect()
            got = (r['x'], r['y'], r['width'], r['height'])
            if got == wanted or time.monotonic() > deadline:
                return got
            time.sleep(0.05)

    def test_1_boots_to_the_home_view_with_the_bridge(self):
        s = self.session
        self.assertEqual(s.run('return location.href'), HOST.page_url)
        s.wait_for('return document.querySelector("#lumen-shell") !== null')
        self.expand()
        s.wait_for('return document.getElementById("lumen-shell").classList.contains("home")')
        # Every call settles: an unknown command rejects with a sentence.
        self.assertEqual(s.invoke('no_such_command'), {'error': 'The command no_such_command was not found.'})
        # Navigation away from the app's own origin is refused.
        s.run('location.href = "https://example.com/"')
        time.sleep(0.5)
        self.assertEqual(s.run('return location.href'), HOST.page_url)

    def test_2_a_typed_draft_reaches_state_json(self):
        s = self.session
        self.expand()
        self.go_home()
        s.type_into('#draft', 'Photosynthesis notes')
        path = os.path.join(self.data, 'state.json')
        deadline = time.monotonic() + 10
        text = ''
        while time.monotonic() < deadline:
            if os.path.exists(path):
                with open(path, encoding='utf-8') as f:
                    text = f.read()
                if 'Photosynthesis notes' in text:
                    break
            time.sleep(0.1)
        self.assertIn('"draft":"Photosynthesis notes"', text)
        json.loads(text)

    def test_2b_a_call_of_megabytes_reaches_the_backend_whole(self):
        # Large calls travel in pieces of 256 Ki UTF-16 units, built from the consecutive texts the page hands over
        # (as a save does: the conversations' texts between short ones). A text of emoji and letters (three units per
        # repeat) spans several piece boundaries, which fall on every position of the pattern, one of them right
        # after the first half of a surrogate pair.
        repeats = 400_000
        result = self.session.run_async(
            'const done = arguments[arguments.length - 1];'
            'const big = {id: "big", title: "Big", updated: 1, draft: "\\u{1F600}x".repeat(arguments[0]),'
            '             attachments: [], messages: []};'
            'const small = {id: "small", title: "\\u{1F600}", updated: 2, draft: "", attachments: [], messages: []};'
            'const texts = ["{\\"state\\":{\\"version\\":1,\\"current\\":\\"big\\",\\"settings\\":{},",'
            '               "\\"conversations\\":[", JSON.stringify(big), ",", JSON.stringify(small), "]}", "}"];'
            'window.lumenHost.invokeRaw("save_state", texts).then(() => done("saved"), (e) => done(String(e)));',
            repeats, timeout=60)
        self.assertEqual(result, 'saved')
        with open(os.path.join(self.data, 'state.json'), encoding='utf-8') as f:
            saved = json.load(f)
        self.assertEqual([c['id'] for c in saved['conversations']], ['big', 'small'])
        self.assertEqual(saved['conversations'][0]['draft'], '\U0001F600x' * repeats)
        self.assertEqual(saved['conversations'][1]['title'], '\U0001F600')

    def test_3_history_and_settings_open(self):
        s = self.session
        self.expand()
        self.go_home()
        s.click('[data-action="history"]')
        s.wait_for('return document.getElementById("lumen-shell").classList.contains("history")')
        self.assertIsNotNone(s.find('#history-search'))
        s.click('[data-action="settings"]')
        s.wait_for('return document.getElementById("lumen-shell").classList.contains("modal-shell")')

    def test_4_island_size_as_the_backend_reports_it(self):
        s = self.session
        self.assertEqual(s.invoke('resize', {'width': 600, 'height': 320, 'display': None}),
                         {'ok': {'width': 600, 'height': 320}})
        displays = s.invoke('displays')['ok']
        self.assertEqual(displays, ['screen \u00b7 1920 \u00d7 1080'] if displays[0].startswith('screen')
                         else displays)
        self.assertRegex(displays[0], r' \u00b7 1920 \u00d7 1080$')
        # The window stays at least 760 x 650, centred at the top edge of the 1920 x 1080 screen.
        self.assertEqual(self.wait_for_rect((580, 0, 760, 650)), (580, 0, 760, 650))
        self.assertEqual(s.invoke('resize', {'width': 900, 'height': 700, 'display': 7}),
                         {'ok': {'width': 900, 'height': 700}})
        self.assertEqual(self.wait_for_rect((510, 0, 900, 700)), (510, 0, 900, 700))
        self.assertIn('error', s.invoke('resize', {'width': 600, 'height': 320, 'display': -1}))

    def test_5_a_second_start_brings_the_first_forward_on_home(self):
        s = self.session
        self.expand()
        self.go_home()
        s.click('[data-action="history"]')
        s.wait_for('return document.getElementById("lumen-shell").classList.contains("history")')
        code, errors = HOST.second_start(self.data)
        self.assertEqual(code, 0, errors)
        s.wait_for('return document.getElementById("lumen-shell").classList.contains("home")')

    def test_6_tray_entries_reach_the_page(self):
        s = self.session
        self.assertEqual(HOST.tray_entries(self.lumen),
                         ['Open Lumen', 'Open with page context', 'New chat', 'Settings', 'Quit Lumen'])
        self.expand()
        self.go_home()
        HOST.choose_tray_entry(self.lumen, 'Settings')
        s.wait_for('return document.getElementById("lumen-shell").classList.contains("modal-shell")')
        HOST.choose_tray_entry(self.lumen, 'Open Lumen')
        s.wait_for('return document.getElementById("lumen-shell").classList.contains("home")')


if __name__ == '__main__':
    unittest.main(verbosity=2)
