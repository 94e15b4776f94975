"""Chatting in the real Lumen against a mock provider on 127.0.0.1, on the host LUMEN_E2E_HOST names.

Run through tests/e2e/run. Two providers are exercised: a key provider (OpenAI's dialect, its base URL pointed at the
mock through LUMEN_OPENAI_BASE_URL, the key saved through the page into an in-memory store) and a local server (the
Ollama entry pointed at the mock's address).
"""
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from hosts import HOST
from mock_provider import HANGING_PIECE, REPLY, MockProvider

ARTIFACTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), '../../test-artifacts')


class ChatCase(unittest.TestCase):
    """One Lumen for the class, on a data folder of its own, with a mock provider beside it."""
    keys = 'memory'
    output_to = subprocess.DEVNULL  # where the app's own output goes
    document = None  # the saved state the first start finds, if any

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix='lumen-e2e-chat-')
        cls.data = os.path.join(cls.folder, 'data')
        if cls.document is not None:
            os.makedirs(cls.data)
            with open(os.path.join(cls.data, 'state.json'), 'w', encoding='utf-8') as f:
                json.dump(cls.document, f, ensure_ascii=False, separators=(',', ':'))
        cls.mock = MockProvider().__enter__()
        cls.env = dict(os.environ)
        cls.env.update(cls.env_for(cls.mock))
        cls.lumen = None
        cls.start()

    @classmethod
    def env_for(cls, mock):
        return {}

    @classmethod
    def start(cls):
        cls.lumen = HOST.start(cls.data, env=cls.env, keys=cls.keys, output=cls.output_to)
        cls.session = cls.lumen.session
        cls.session.wait_for('return !!document.getElementById("lumen-shell")')
        return cls.session

    @classmethod
    def restart(cls):
        cls.lumen.stop()
        cls.lumen = None
        return cls.start()

    @classmethod
    def tearDownClass(cls):
        if cls.lumen is not None:
            cls.lumen.stop()
        cls.mock.__exit__(None, None, None)
        shutil.rmtree(cls.folder, ignore_errors=True)

    # ---- helpers ----

    def open_chat(self):
        s = self.session
        s.click('#lumen-shell')
        s.wait_for('return !document.getElementById("lumen-shell").classList.contains("compact")')
        s.wait_for('return !!document.querySelector(\'header [data-action="chat"]\')')
        s.click('header [data-action="chat"]')
        s.wait_for('return document.getElementById("lumen-shell").classList.contains("chat")')
        # Keep the panel open whatever the pointer does while the window changes size.
        if not s.run('return !!document.querySelector(\'[data-action="freeze"].frozen\')'):
            s.click('header [data-action="freeze"]')

    def connect_local_server(self):
        """Points the Ollama entry at the mock and chooses its model."""
        s = self.session
        self.open_picker()
        s.click('[data-action="select-provider:ollama"]')
        s.wait_for('return document.querySelector(".model-content").dataset.provider === "ollama"')
        s.clear('#endpoint-ollama')
        s.type_into('#endpoint-ollama', self.mock.url)
        s.click('[data-action="save-endpoint:ollama"]')
        self.wait_for_models('llama-mock')
        self.choose_model('llama-mock')

    def open_picker(self):
        s = self.session
        s.click('.model-button')
        s.wait_for('return !!document.querySelector(".model-picker")')

    def wait_for_models(self, *names):
        self.session.wait_for(
            'return [...document.querySelectorAll("[data-model]")].map((b) => b.dataset.model).join(",")'
            ' === arguments[0]', 15, ','.join(names))

    def choose_model(self, name):
        s = self.session
        s.click(f'[data-model="{name}"]')
        s.wait_for('return document.getElementById("lumen-shell").classList.contains("chat")')
        self.assertEqual(s.run('return document.querySelector(".model-name").textContent'), name)

    def send(self, text):
        s = self.session
        s.type_into('#draft', text)
        s.click('button.send')
        s.wait_for('return document.getElementById("lumen-shell").classList.contains("busy")')

    def wait_idle(self):
        self.session.wait_for('return !document.getElementById("lumen-shell").classList.contains("busy")', 20)

    def state_on_disk(self, predicate, timeout=10):
        path = os.path.join(self.data, 'state.json')
        deadline = time.monotonic() + timeout
        doc = None
        while time.monotonic() < deadline:
            try:
                with open(path, encoding='utf-8') as f:
                    doc = json.load(f)
                if predicate(doc):
                    return doc
            except (OSError, ValueError):
                pass
            time.sleep(0.1)
        raise AssertionError(f'state.json never matched; last: {json.dumps(doc)[:2000]}')

    def replies(self):
        return self.session.run(
            'return [...document.querySelectorAll(".message.assistant")].map((m) => m.textContent)')


def current_messages(doc):
    chat = next(c for c in doc['conversations'] if c['id'] == doc['current'])
    return [(m['role'], m['text'], m['status']) for m in chat['messages']]


class KeyProvider(ChatCase):
    KEY = 'course-key-7f3a9c2e5b'

    @classmethod
    def env_for(cls, mock):
        return {'LUMEN_OPENAI_BASE_URL': f'{mock.url}/v1'}

    def test_key_saved_in_settings_lists_models_and_streams_a_reply(self):
        s = self.session
        self.open_chat()
        self.open_picker()
        s.wait_for('return document.querySelector(".model-content").dataset.provider === "openai"')
        self.assertIn('Your available models will appear here after you connect.',
                      s.run('return document.querySelector(".model-content").textContent'))

        s.type_into('#key-openai', self.KEY)
        s.click('[data-action="save-key:openai"]')
        s.wait_for('return !!document.querySelector(".connection-card.connected")')
        self.wait_for_models('mock-large', 'mock-small')
        listing = [r for r in self.mock.requests if r['path'] == '/v1/models']
        self.assertEqual(listing[-1]['headers'].get('authorization'), f'Bearer {self.KEY}')
        self.choose_model('mock-small')

        question = 'What is the derivative of x^2?'
        self.send(question)
        # The reply streams in: the first pieces show while the stream is still open.
        s.wait_for('return document.querySelector(".message.assistant strong")?.textContent === "derivative"')
        self.wait_idle()
        s.wait_for('return document.querySelectorAll(".message.assistant .katex").length >= 3')
        os.makedirs(ARTIFACTS, exist_ok=True)
        with open(os.path.join(ARTIFACTS, 'e2e-streamed-reply.png'), 'wb') as f:
            f.write(s.screenshot_png())

        [chat] = self.mock.chats()
        self.assertEqual(chat['headers'].get('authorization'), f'Bearer {self.KEY}')
        self.assertEqual(chat['body']['model'], 'mock-small')
        self.assertTrue(chat['body']['stream'])
        self.assertEqual([m['role'] for m in chat['body']['messages']], ['system', 'user'])
        self.assertIn(question, json.dumps(chat['body']['messages'][1]))

        doc = self.state_on_disk(lambda d: ('assistant', REPLY, 'complete') in current_messages(d))
        self.assertEqual(current_messages(doc)[0], ('user', question, 'complete'))
        self.assertEqual(doc['settings']['models'].get('openai'), 'mock-small')
        for name in os.listdir(self.data):
            with open(os.path.join(self.data, name), 'rb') as f:
                self.assertNotIn(self.KEY.encode(), f.read(), name)


class LocalServer(ChatCase):
    def test_1_connect_list_choose_and_chat(self):
        s = self.session
        self.open_chat()
        self.open_picker()
        s.click('[data-action="select-provider:ollama"]')
        s.wait_for('return document.querySelector(".model-content").dataset.provider === "ollama"')
        s.clear('#endpoint-ollama')
        s.type_into('#endpoint-ollama', f'  {self.mock.url}  ')
        s.click('[data-action="save-endpoint:ollama"]')
        self.wait_for_models('llama-mock')
        self.assertIn('/api/tags', [r['path'] for r in self.mock.requests])
        self.choose_model('llama-mock')

        self.send('What is the derivative of x^2?')
        self.wait_idle()
        s.wait_for('return document.querySelectorAll(".message.assistant .katex").length >= 3')
        doc = self.state_on_disk(lambda d: ('assistant', REPLY, 'complete') in current_messages(d))
        self.assertEqual(doc['settings']['endpoints']['ollama'], self.mock.url)
        self.assertEqual(doc['settings']['provider'], 'ollama')
        self.assertNotIn('authorization', self.mock.chats()[-1]['headers'])

    def test_2_stop_then_retry(self):
        s = self.session
        self.mock.hang_next_with = 'slowly'
        self.send('Explain it slowly')
        s.wait_for('return document.querySelector(".message.assistant:last-of-type")?.textContent'
                   '.includes(arguments[0])', 15, HANGING_PIECE.strip())
        s.click('button.send')  # the send button is Stop while a reply runs
        self.wait_idle()
        s.wait_for('return document.querySelector(".notice span")?.textContent === "Response stopped"')
        self.state_on_disk(lambda d: ('assistant', HANGING_PIECE, 'stopped') in current_messages(d))

        s.click('[data-action^="retry:"]')
        self.wait_idle()
        doc = self.state_on_disk(lambda d: current_messages(d)[-1] == ('assistant', REPLY, 'complete'))
        self.assertEqual([m[2] for m in current_messages(doc)],
                         ['complete', 'complete', 'complete', 'stopped', 'complete'])
        retry = self.mock.chats()[-1]['body']['messages']
        # The stopped reply is never sent back: system, the first turn, then the retried question.
        self.assertEqual([m['role'] for m in retry], ['system', 'user', 'assistant', 'user'])
        self.assertNotIn(HANGING_PIECE, json.dumps(retry))

    def test_3_after_a_restart_the_stopped_reply_is_still_there(self):
        type(self).restart()
        self.open_chat()
        s = self.session
        s.wait_for('return document.querySelectorAll(".message.assistant").length === 3')
        replies = self.replies()
        self.assertIn(HANGING_PIECE.strip(), replies[1])
        self.assertIn('Response stopped', replies[1])
        self.assertIn('Retry response', replies[1])
        self.assertEqual(s.run('return document.querySelector(".model-name").textContent'), 'llama-mock')


if __name__ == '__main__':
    unittest.main(verbosity=2)
