"""Saving a big history in the real Lumen: typing keeps the file close behind, a termination signal loses nothing,
and a save that sends only what changed writes the same bytes a full save does.

Run through tests/e2e/run, on the host LUMEN_E2E_HOST names.
"""
import base64
import json
import os
import random
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from hosts import HOST, only_on
from mock_provider import MockProvider


def make_document(target_bytes):
    """Conversations of a few messages whose page images make up most of the bytes, as a term of homework does."""
    rng = random.Random(11)
    conversations, size, n = [], 0, 0
    while size < target_bytes:
        messages = []
        for m in range(6):
            user = m % 2 == 0
            attachments = []
            if user:
                data = base64.b64encode(rng.randbytes(96 * 1024)).decode()
                attachments.append({'id': f'a-{n}-{m}', 'name': 'page.png', 'mime': 'image/png', 'data': data})
                size += len(data)
            messages.append({'id': f'm-{n}-{m}', 'role': 'user' if user else 'assistant',
                             'text': f'Step {m} of exercise {n}: é, 二次, 😀', 'status': 'complete',
                             'attachments': attachments})
        conversations.append({'id': f'c-{n}', 'title': f'Homework {n}', 'updated': 1733000000000 + n, 'draft': '',
                              'attachments': [], 'messages': messages})
        n += 1
    return {'version': 1, 'current': 'c-0', 'conversations': conversations, 'settings': {}}


def stored_draft(data_dir):
    try:
        with open(os.path.join(data_dir, 'state.json'), encoding='utf-8') as f:
            saved = json.load(f)
    except (OSError, ValueError):
        return None
    return next(c for c in saved['conversations'] if c['id'] == saved['current'])['draft']


class Saves(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix='lumen-e2e-saves-')
        self.data = os.path.join(self.folder, 'data')
        self.lumen = None

    def tearDown(self):
        if self.lumen is not None:
            self.lumen.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def start(self, document, prepare=None):
        os.makedirs(self.data)
        with open(os.path.join(self.data, 'state.json'), 'w', encoding='utf-8') as f:
            json.dump(document, f, ensure_ascii=False, separators=(',', ':'))
        self.lumen = HOST.start(self.data)
        s = self.session = self.lumen.session
        s.wait_for('return performance.getEntriesByName("lumen-home-drawn").length > 0', 60)
        if prepare:
            s.run(prepare)
        # Lumen starts on Home, open: a click at the shell's middle would open whichever recent conversation is
        # drawn there, and the keys typed next would go to one draft or the other depending on how soon it opened.
        # Only a compact island is clicked open.
        if s.run('return document.getElementById("lumen-shell").classList.contains("compact")'):
            s.click('#lumen-shell')
        s.wait_for('return !!document.getElementById("draft")', 30)
        return s

    def type_burst(self, text):
        for character in text:
            self.session.type_into('#draft', character)

    def test_a_burst_of_edits_ends_with_the_last_on_disk_within_one_save(self):
        s = self.start(make_document(10 << 20))
        # Every finished save leaves a measure; an observer sees each one, even after the page clears it. Its
        # callback comes some time after the measure: a count taken from it alone would file a save that finished
        # before the last keystroke after it. Taking the records it holds makes the count that of this instant.
        s.run('window.__saves = 0; const saves = (list) => list.filter((e) => e.name === "lumen-save").length;'
              'const observer = new PerformanceObserver((list) => { window.__saves += saves(list.getEntries()); });'
              'observer.observe({entryTypes: ["measure"]});'
              'window.__savesNow = () => (window.__saves += saves(observer.takeRecords()));')
        typed = 'the final draft of my essay'
        self.type_burst(typed)
        finished_by_last_edit = s.run('return window.__savesNow();')
        self.assertEqual(s.run('return document.getElementById("draft").value;'), typed)
        deadline = time.monotonic() + 120
        while stored_draft(self.data) != typed:
            self.assertLess(time.monotonic(), deadline, f'state.json holds {stored_draft(self.data)!r}')
            time.sleep(0.1)
        time.sleep(1.0)  # any save still to come would have started by now
        s.wait_for('return window.__savesNow() > 0', 30)
        after_last_edit = s.run('return window.__savesNow();') - finished_by_last_edit
        # The save in flight at the last keystroke, then the one carrying it: never a queue of older documents.
        self.assertLessEqual(after_last_edit, 2)
        self.assertGreaterEqual(after_last_edit, 1)
        self.assertEqual(stored_draft(self.data), typed)

    @only_on('linux', 'a Unix termination signal, as a logout sends')
    def test_a_termination_signal_right_after_a_burst_loses_nothing(self):
        s = self.start(make_document(10 << 20))
        pid = self.lumen.pid()
        typed = 'written just before the logout'
        self.type_burst(typed)
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + 30
        while True:
            try:
                with open(f'/proc/{pid}/stat') as f:
                    if f.read().rsplit(')', 1)[1].split()[0] == 'Z':
                        break
            except OSError:
                break
            self.assertLess(time.monotonic(), deadline, 'Lumen did not end after SIGTERM')
            time.sleep(0.05)
        self.lumen.abandon()  # its program is gone
        self.lumen = None
        self.assertEqual(stored_draft(self.data), typed)

    @only_on('linux', 'a Unix kill signal')
    def test_a_kill_while_a_reply_streams_loses_a_few_seconds_of_it_and_nothing_typed(self):
        with MockProvider() as mock:
            # Twelve seconds of reply, a piece every 0.15 s.
            mock.reply_pieces = [f'step {i}. ' for i in range(80)]
            document = make_document(1 << 20)
            document['settings'] = {'provider': 'ollama', 'models': {'ollama': 'llama-mock'},
                                    'endpoints': {'ollama': mock.url}}
            s = self.start(document)
            pid = self.lumen.pid()
            s.type_into('#draft', 'Explain it step by step')
            s.click('button.send')
            # The pieces of the reply on screen; with an argument, whether at least that many are.
            shown = ('const m = [...document.querySelectorAll(".message.assistant")].pop();'
                     'const n = m ? (m.textContent.match(/step \\d+\\./g) || []).length : 0;'
                     'return arguments.length ? n >= arguments[0] : n;')
            s.wait_for(shown, 30, 10)
            typed = 'my notes, written while it answers'
            self.type_burst(typed)
            deadline = time.monotonic() + 30
            while stored_draft(self.data) != typed:
                self.assertLess(time.monotonic(), deadline, f'state.json holds {stored_draft(self.data)!r}')
                time.sleep(0.05)
            s.wait_for(shown, 30, 40)
            on_screen = s.run(shown)
            os.kill(pid, signal.SIGKILL)
            self.lumen.abandon()  # its program is gone
            self.lumen = None
            with open(os.path.join(self.data, 'state.json'), encoding='utf-8') as f:
                saved = json.load(f)
        conversation = next(c for c in saved['conversations'] if c['id'] == saved['current'])
        self.assertEqual(conversation['draft'], typed)
        self.assertGreaterEqual(len(conversation['messages']), 2)
        question, reply = conversation['messages'][-2:]
        self.assertEqual((question['role'], question['text']), ('user', 'Explain it step by step'))
        self.assertEqual(reply['status'], 'streaming')
        kept = reply['text'].count('. ')
        self.assertEqual(reply['text'], ''.join(mock.reply_pieces[:kept]))
        # A save waits at most a few seconds while a reply streams: about twenty pieces here, and some slack for
        # a busy machine.
        self.assertGreaterEqual(kept, on_screen - 30, f'{kept} pieces saved of {on_screen} shown')

    @only_on('linux', 'it reads the pieces of a save in the Linux bridge\'s POSTs')
    def test_a_save_of_what_changed_writes_the_bytes_a_full_save_writes(self):
        # Every body the bridge posts from the start, so the test can put together each document the page saved.
        original = make_document(2 << 20)
        s = self.start(original, prepare=(
            'window.__bodies = []; const send = window.fetch;'
            'window.fetch = (address, init) => { if (String(address).startsWith("/__lumen/invoke?")'
            ' || init.body.startsWith("\\u0001")) window.__bodies.push([String(address), String(init.body)]);'
            ' return send(address, init); };'))
        kept = {}  # the pieces of every save seen, by its number, as the host keeps them

        def save_of(text):
            """Types `text`, waits for it on disk, and puts together each save the page sent meanwhile."""
            self.type_burst(text)
            deadline = time.monotonic() + 60
            while stored_draft(self.data) != s.run('return document.getElementById("draft").value;'):
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.1)
            bodies = s.run('const b = window.__bodies; window.__bodies = []; return b;')
            messages = {}
            for address, body in bodies:
                query = dict(p.split('=') for p in address.partition('?')[2].split('&') if p)
                messages.setdefault(query.get('transfer', address + str(len(messages))), []).append(
                    (int(query.get('part', 0)), body))
            last = None
            for parts in messages.values():
                message = ''.join(body for _, body in sorted(parts))
                self.assertTrue(message.startswith('\x01'), 'the save did not offer its pieces')
                marks = message.split('\x01')
                header, travelled = json.loads(marks[1]), iter(marks[2:])
                # The first save after starting has nothing to refer to.
                self.assertTrue(kept or header['base'] == -1)
                kept[header['save']] = [kept[header['base']][at] if at >= 0 else next(travelled)
                                        for at in header['same']]
                last = header
            return last

        save_of('a')
        self.assertEqual(min(kept), 1)
        header = save_of('b')
        self.assertIn(header['base'], kept)
        reused = [kept[header['save']][i] for i, at in enumerate(header['same']) if at >= 0]
        self.assertGreater(sum(map(len, reused)), (2 << 20) * 3 // 4, 'most of the history did not travel again')
        rebuilt = kept[header['save']]
        with open(os.path.join(self.data, 'state.json'), 'rb') as f:
            written = f.read()

        # The history came to the page in parts and went back in parts: every conversation but the edited one is
        # as it was on disk.
        saved = json.loads(written)
        self.assertEqual([c['id'] for c in saved['conversations']], [c['id'] for c in original['conversations']])
        edited = [c for c in saved['conversations'] if c['id'] == saved['current']]
        self.assertEqual([c['draft'] for c in edited], ['ab'])
        self.assertEqual([c for c in saved['conversations'] if c['id'] != saved['current']],
                         [c for c in original['conversations'] if c['id'] != saved['current']])

        # The same document saved whole through the headless host, on a folder of its own.
        other = os.path.join(self.folder, 'full')
        line = '{"id":1,"cmd":"save_state","args":' + ''.join(rebuilt) + '}\n'
        answer = subprocess.run([HOST.binary, '--headless', '--data-dir', other, '--keys', 'memory'],
                                input=line.encode(), capture_output=True, timeout=60).stdout
        self.assertEqual(answer, b'{"id":1,"ok":null}\n')
        with open(os.path.join(other, 'state.json'), 'rb') as f:
            self.assertTrue(f.read() == written, 'the file differs from a full save of the same document')


if __name__ == '__main__':
    unittest.main()
