"""The student's flows around the chat in the real Lumen, on the host LUMEN_E2E_HOST names: History with a rename and
a delete, an API key saved in Settings and kept in the system's credential store, the context shortcut reaching the
page, a screenshot, a file dropped on the page, and a history of 10 MiB loaded, edited and saved again.

Run through tests/e2e/run.
"""
import hashlib
import os
import secrets

from hosts import HOST
from test_chat import ChatCase


def conversation(n, title):
    return {'id': f'c-{n}', 'title': title, 'updated': 1733000000000 + n, 'draft': '', 'attachments': [],
            'messages': [{'id': f'm-{n}', 'role': 'user', 'text': f'A question about {title}', 'status': 'complete',
                          'attachments': []}]}


SHELL_HAS = 'return document.getElementById("lumen-shell").classList.contains(arguments[0])'
# The draft's chips are removable; the messages' chips are not.
DRAFT_CHIPS = 'return [...document.querySelectorAll(".chip")].filter((c) => c.querySelector("[data-action^=remove]"))'
STATUS = 'return document.querySelector(".notice[role=status] span")?.textContent ?? ""'


def open_panel(s):
    """Opens the island and keeps it open whatever the pointer does."""
    # Only a compact island is clicked open: the open panel has some control at its middle.
    if s.run('return document.getElementById("lumen-shell").classList.contains("compact")'):
        s.click('#lumen-shell')
    s.wait_for('return !document.getElementById("lumen-shell").classList.contains("compact")')
    if not s.run('return !!document.querySelector(\'[data-action="freeze"].frozen\')'):
        s.click('header [data-action="freeze"]')


class AroundTheChat(ChatCase):
    document = {'version': 1, 'current': 'c-1', 'settings': {},
                'conversations': [conversation(1, 'Cell biology'), conversation(2, 'Algebra homework'),
                                  conversation(3, 'Essay plan')]}

    def open_panel(self):
        open_panel(self.session)

    def history_titles(self):
        return self.session.run('return [...document.querySelectorAll(".history-title")].map((t) => t.textContent)')

    def saved(self, predicate):
        """The conversations on disk by id, once `predicate` holds for them."""
        def by_id(doc):
            return {c['id']: c for c in doc['conversations']}
        return by_id(self.state_on_disk(lambda d: predicate(by_id(d))))

    def test_history_rename_and_delete(self):
        s = self.session
        self.open_panel()
        s.click('header [data-action="home"]')
        s.click('[data-action="history"]')
        s.wait_for(SHELL_HAS, 15, 'history')
        self.assertEqual(sorted(self.history_titles()), ['Algebra homework', 'Cell biology', 'Essay plan'])

        s.click('[data-action="rename:c-2"]')
        s.wait_for('return !!document.getElementById("rename-title")')
        self.assertEqual(s.run('return document.getElementById("rename-title").value'), 'Algebra homework')
        s.clear('#rename-title')
        s.type_into('#rename-title', 'Quadratic equations')
        s.click('[data-action="save-rename"]')
        s.wait_for('return [...document.querySelectorAll(".history-title")].some((t) => t.textContent === '
                   '"Quadratic equations")')
        by_id = self.saved(lambda c: c['c-2']['title'] == 'Quadratic equations')
        self.assertTrue(by_id['c-2']['renamed'])

        s.click('[data-action="delete:c-3"]')
        s.wait_for('return document.querySelector(".target-title")?.textContent === "Essay plan"')
        s.click('[data-action="confirm-delete"]')
        s.wait_for('return document.querySelectorAll(".history-row").length === 2')
        self.assertEqual(sorted(self.history_titles()), ['Cell biology', 'Quadratic equations'])
        by_id = self.saved(lambda c: 'c-3' not in c)
        self.assertEqual(sorted(by_id), ['c-1', 'c-2'])
        self.assertEqual(by_id['c-1']['messages'][0]['text'], 'A question about Cell biology')

    def test_the_context_shortcut_reaches_the_page(self):
        s = self.session
        s.run('window.__contextRequests = 0;'
              'window.lumenHost.listen("context-request", () => { window.__contextRequests += 1; });')
        HOST.press_context_shortcut(self.lumen)
        s.wait_for('return window.__contextRequests === 1', 15)
        # The page answers it with a capture, which ends one way or the other before the next one.
        s.wait_for('return !document.getElementById("lumen-shell").classList.contains("busy")', 30)

    def test_a_screenshot_becomes_a_chip_or_says_why_not(self):
        s = self.session
        self.open_panel()
        s.click('header [data-action="chat"]')
        s.wait_for(SHELL_HAS, 15, 'chat')
        before = len(s.run(DRAFT_CHIPS))
        s.click('header [data-action="home"]')
        s.wait_for(SHELL_HAS, 15, 'home')
        s.click('[data-action="screenshot"]')
        failure = HOST.capture_failure()
        if failure is None:
            s.wait_for(SHELL_HAS + ' && ' + DRAFT_CHIPS[len('return '):] + '.length === arguments[1]', 30, 'chat',
                       before + 1)
            self.assertEqual(s.run(STATUS), '')
        else:
            s.wait_for(STATUS + ' === arguments[0]', 30, failure)
            s.click('header [data-action="chat"]')
            s.wait_for(SHELL_HAS, 15, 'chat')
            self.assertEqual(len(s.run(DRAFT_CHIPS)), before)

    def test_a_file_dropped_on_the_page_becomes_a_chip(self):
        s = self.session
        notes = os.path.join(self.folder, 'osmosis notes.txt')
        with open(notes, 'w', encoding='utf-8') as f:
            f.write('Osmosis: water moves across a membrane.')
        self.open_panel()
        s.run('window.__drags = []; window.lumenHost.onDragDrop((p) => window.__drags.push(p.type));')
        HOST.drop_files(self.lumen, [notes])
        s.wait_for('return [...document.querySelectorAll(".chip")].some((c) => c.textContent.includes('
                   '"osmosis notes.txt"))', 30)
        drags = s.run('return window.__drags')
        self.assertEqual((drags[0], drags[-1]), ('enter', 'drop'))
        # The drop is taken once: the backend has nothing more to hand over.
        self.assertEqual(s.invoke('take_dropped'), {'ok': []})
        doc = self.state_on_disk(lambda d: any(a['name'] == 'osmosis notes.txt'
                                               for c in d['conversations'] for a in c['attachments']))
        [attachment] = [a for c in doc['conversations'] for a in c['attachments']]
        self.assertEqual(attachment['mime'], 'text/plain')


class KeyInTheCredentialStore(ChatCase):
    keys = 'system'

    def test_a_key_saved_in_settings_is_kept_by_the_system_and_nowhere_else(self):
        s = self.session
        key = 'sk-course-' + secrets.token_hex(12)
        # Whatever happens, the store is left as it was (the Windows one lives on in the Wine prefix).
        self.addCleanup(HOST.remove_stored_key, 'openai')
        open_panel(s)
        s.click('header [data-action="settings"]')
        s.wait_for('return !!document.getElementById("key-openai")')
        s.type_into('#key-openai', key)
        s.click('[data-action="save-key:openai"]')
        s.wait_for('return !!document.querySelector(".key-saved")')
        self.assertEqual(s.run('return document.getElementById("key-openai").value'), '')
        self.assertEqual(HOST.stored_key('openai'), key)

        # A new start finds it there.
        s = type(self).restart()
        self.assertEqual(s.invoke('key_status')['ok'].get('openai'), True)
        for folder, _, names in os.walk(self.data):
            for name in names:
                with open(os.path.join(folder, name), 'rb') as f:
                    self.assertNotIn(key.encode(), f.read(), name)

        open_panel(s)
        s.click('header [data-action="settings"]')
        s.click('[data-action="remove-key:openai"]')
        s.wait_for('return !document.querySelector(".key-saved")')
        self.assertIsNone(HOST.stored_key('openai'))
        self.assertEqual(s.invoke('key_status')['ok'].get('openai'), False)


def long_note(n, size):
    """A conversation's worth of notes: Markdown, maths, accents and emoji, different in every conversation, so a
    piece joined in the wrong place or a character split in two shows in the text."""
    line = f'Notes {n}: photosynthesis — Δx² = $x^{{{n}}}$, café, \U0001F600 **bold** `code` ✓\n'
    return (line * (size // len(line) + 1))[:size]


def texts_digest(doc):
    texts = sorted((c['id'], m['text']) for c in doc['conversations'] for m in c['messages'])
    return hashlib.sha256(repr(texts).encode()).hexdigest()


class TenMebibyteHistory(ChatCase):
    """A school year's history: loaded through the page, one conversation renamed, and the whole of it saved again
    through the bridge's calls in pieces, then found whole by the next start."""
    count = 300
    document = {'version': 1, 'current': f'c-{count}', 'settings': {},
                'conversations': [dict(conversation(n, f'Lesson {n}'),
                                       messages=[{'id': f'm-{n}', 'role': 'user', 'text': long_note(n, 36_000),
                                                  'status': 'complete', 'attachments': []}])
                                  for n in range(1, count + 1)]}

    def test_a_history_of_ten_mebibytes_is_loaded_edited_and_saved_whole(self):
        on_disk = os.path.getsize(os.path.join(self.data, 'state.json'))
        self.assertGreater(on_disk, 10 * 1024 * 1024)
        original = texts_digest(self.document)
        s = self.session
        open_panel(s)
        s.click('header [data-action="home"]')
        s.click('[data-action="history"]')
        # The list counts every conversation only once all of them are in, not only Home's first ones.
        s.wait_for('return document.querySelector(".history-row")?.getAttribute("aria-setsize") === arguments[0]',
                   60, str(self.count))
        last = f'c-{self.count}'
        s.click(f'[data-action="rename:{last}"]')
        s.wait_for('return !!document.getElementById("rename-title")')
        s.clear('#rename-title')
        s.type_into('#rename-title', 'Revision — année ✓')
        s.click('[data-action="save-rename"]')
        doc = self.state_on_disk(lambda d: any(c['id'] == last and c['title'] == 'Revision — année ✓'
                                               for c in d['conversations']), timeout=60)
        self.assertEqual(len(doc['conversations']), self.count)
        self.assertEqual(texts_digest(doc), original)

        s = type(self).restart()
        open_panel(s)
        s.click('header [data-action="home"]')
        s.click('[data-action="history"]')
        s.wait_for('return document.querySelector(".history-row")?.getAttribute("aria-setsize") === arguments[0]',
                   60, str(self.count))
        self.assertIn('Revision — année ✓', self.history_titles())

    def history_titles(self):
        return self.session.run('return [...document.querySelectorAll(".history-title")].map((t) => t.textContent)')
