"""An API key saved in the real Lumen stays in the credential store: after saving it through Settings, listing models
and chatting, its text is found nowhere else.

Run through tests/e2e/run (Linux only: it searches the processes' command lines and environments in /proc and wraps
WebKitGTK's message handler).
The scenario runs in a child process of the test so that everything it prints, the app's and the driver's output
included, can be searched for the key too. The key is made afresh for each run and handed to the scenario in a file:
put in the environment, it would be inherited by the very processes whose environment is searched.
"""
import base64
import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from mock_provider import REPLY, MockProvider
from hosts import HOST, only_on
from test_chat import current_messages

HERE = os.path.dirname(os.path.abspath(__file__))
WORK = os.environ.get('LUMEN_SECRETS_SCENARIO')

# Wraps, from inside the page, every way the host hands the page something: the replies of the message handler,
# the answers of the app-scheme POSTs (read as text), and the JSON text of events and of large answers handed over
# in pieces (all parsed by the bridge).
RECORDER = '''
    const log = (window.__lumenReceived = []);
    const record = (where, value) => {
      try { log.push(where + ' ' + (typeof value === 'string' ? value : JSON.stringify(value))); }
      catch { log.push(where + ' (not serialisable)'); }
    };
    const handler = Object.getPrototypeOf(window.webkit.messageHandlers.lumen);
    const post = handler.postMessage;
    handler.postMessage = function (...args) {
      return post.apply(this, args).then(
        (value) => { record('reply', value); return value; },
        (error) => { record('failure', String((error && error.message) || error)); throw error; });
    };
    const parse = JSON.parse;
    JSON.parse = function (text, ...rest) { record('parsed', text); return parse.call(this, text, ...rest); };
    const text = Response.prototype.text;
    Response.prototype.text = function () { return text.call(this).then((t) => { record('response', t); return t; }); };
'''


def forms_of(key):
    """The key as the bytes it could be stored or sent as."""
    return [key.encode(), key.encode('utf-16-le'), base64.b64encode(key.encode()), key.encode().hex().encode()]


def places_holding(key, haystacks):
    """Names of the haystacks holding the key in any of its forms; never the key itself, so a failure cannot print
    it."""
    return sorted(name for name, data in haystacks.items() if any(form in data for form in forms_of(key)))


def process_tree(root):
    """The live descendants of `root` (pids), found through /proc."""
    children = {}
    for entry in os.listdir('/proc'):
        if entry.isdigit():
            try:
                with open(f'/proc/{entry}/stat') as f:
                    parent = int(f.read().rsplit(')', 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(parent, []).append(int(entry))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        for child in children.get(pid, []):
            found.append(child)
            todo.append(child)
    return found


@unittest.skipUnless(WORK, 'the scenario runs inside SecretsLeaveNoTrace')
class Scenario(unittest.TestCase):
    def test_key_saved_used_and_found_nowhere(self):
        with open(os.path.join(WORK, 'key')) as f:
            key = f.read()
        data = os.path.join(WORK, 'data')
        with MockProvider() as provider, MockProvider(tags=('llama-local',), models=('studio-local',)) as local:
            env = dict(os.environ, LUMEN_OPENAI_BASE_URL=f'{provider.url}/v1')
            env.pop('LUMEN_SECRETS_SCENARIO')
            lumen = HOST.start(data, env=env, output=None)
            try:
                self.run_scenario(lumen.session, key, data, provider, local, lumen.driver)
            finally:
                lumen.stop()

    def run_scenario(self, s, key, data, provider, local, driver):
        s.wait_for('return !!document.getElementById("lumen-shell")')
        s.run(RECORDER)
        s.click('#lumen-shell')
        s.wait_for('return !document.getElementById("lumen-shell").classList.contains("compact")')
        s.wait_for('return !!document.querySelector(\'header [data-action="settings"]\')')
        if not s.run('return !!document.querySelector(\'[data-action="freeze"].frozen\')'):
            s.click('header [data-action="freeze"]')

        # Settings: the key goes in, and only "Key saved" comes back.
        s.click('header [data-action="settings"]')
        s.wait_for('return !!document.getElementById("key-openai")')
        s.type_into('#key-openai', key)
        s.click('[data-action="save-key:openai"]')
        s.wait_for('return !!document.querySelector(".key-saved")')
        s.click('[data-action="close-modal"]')

        # A key provider: list its models and chat.
        s.wait_for('return !!document.querySelector(\'header [data-action="chat"]\')')
        s.click('header [data-action="chat"]')
        s.wait_for('return document.getElementById("lumen-shell").classList.contains("chat")')
        self.pick(s, 'openai', None, 'mock-small')
        self.chat(s, 'What is the derivative of x^2?')
        self.assertEqual(provider.chats()[-1]['headers'].get('authorization'), f'Bearer {key}',
                         'the key provider was sent the key (so there was a key to leak)')

        # Local servers: both are listed, Ollama is chatted with.
        self.pick(s, 'lmstudio', local.url, 'studio-local')
        self.pick(s, 'ollama', local.url, 'llama-local')
        self.chat(s, 'And of x^3?')
        with local.lock:
            sent = [json.dumps(r).encode() for r in local.requests]
        self.assertTrue(any(b'/api/tags' in r for r in sent) and any(b'/v1/models' in r for r in sent))
        self.assertTrue(any(b'/chat/completions' in r for r in sent))
        self.assertEqual(places_holding(key, {f'local request {i}': r for i, r in enumerate(sent)}), [])

        # The commands the page calls at start-up, called again now that a key exists.
        for command in ('load_state', 'key_status'):
            self.assertIn('ok', s.invoke(command), command)

        received = s.run('return window.__lumenReceived')
        # The recorder saw every channel: replies, POST answers (the saves'), the history (a reply, or its frame and
        # conversations handed over in pieces, each read with JSON.parse) and events.
        self.assertTrue(any(r.startswith('reply {') and '"openai":true' in r for r in received))
        self.assertTrue(any(r.startswith('response ') for r in received))
        self.assertTrue(any(r.startswith(('reply ', 'parsed ')) and '"conversations"' in r for r in received))
        self.assertTrue(any(r.startswith('parsed ') and 'derivative' in r for r in received))
        page = {
            'what the page received': '\n'.join(received).encode(),
            'the page itself': s.run('return document.documentElement.outerHTML + [...document.querySelectorAll('
                                     '"input, textarea")].map((e) => e.value).join("\\n")').encode(),
            'the page storage': s.run('return JSON.stringify([{...localStorage}, {...sessionStorage}])').encode(),
        }

        self.wait_for_state(data)
        files = {}
        for folder, _, names in os.walk(data):
            for name in names:
                with open(os.path.join(folder, name), 'rb') as f:
                    files[os.path.relpath(os.path.join(folder, name), data)] = f.read()
        self.assertIn('state.json', files)
        self.assertIn('state.backup.json', files)

        processes = {}
        for pid in process_tree(driver.process.pid):
            try:
                with open(f'/proc/{pid}/cmdline', 'rb') as f:
                    cmdline = f.read()
                with open(f'/proc/{pid}/environ', 'rb') as f:
                    environ = f.read()
            except OSError:
                continue  # ended meanwhile
            program = os.path.basename(cmdline.split(b'\0')[0].decode(errors='replace'))
            processes[f'command line of {program} ({pid})'] = cmdline
            processes[f'environment of {program} ({pid})'] = environ
        programs = ' '.join(processes)
        self.assertIn('of lumen', programs)
        self.assertIn('WebKitWebProcess', programs)
        self.assertIn('WebKitNetworkProcess', programs)

        self.assertEqual(places_holding(key, {**page, **files, **processes}), [])

    def pick(self, s, provider, endpoint, model):
        if not s.run('return !!document.querySelector(".model-picker")'):
            s.click('.model-button')
            s.wait_for('return !!document.querySelector(".model-picker")')
        s.click(f'[data-action="select-provider:{provider}"]')
        s.wait_for('return document.querySelector(".model-content").dataset.provider === arguments[0]', 10, provider)
        if endpoint is not None:
            s.clear(f'#endpoint-{provider}')
            s.type_into(f'#endpoint-{provider}', endpoint)
            s.click(f'[data-action="save-endpoint:{provider}"]')
        s.wait_for('return !!document.querySelector(`[data-model="${arguments[0]}"]`)', 15, model)
        s.click(f'[data-model="{model}"]')
        s.wait_for('return document.getElementById("lumen-shell").classList.contains("chat")')

    def chat(self, s, text):
        count = s.run('return document.querySelectorAll(".message.assistant").length')
        s.type_into('#draft', text)
        s.click('button.send')
        s.wait_for('return document.querySelectorAll(".message.assistant").length > arguments[0] && '
                   '!document.getElementById("lumen-shell").classList.contains("busy")', 20, count)

    def wait_for_state(self, data):
        path = os.path.join(data, 'state.json')
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with open(path, encoding='utf-8') as f:
                    doc = json.load(f)
                if [m for m in current_messages(doc) if m == ('assistant', REPLY, 'complete')]:
                    return
            except (OSError, ValueError, StopIteration):
                pass
            time.sleep(0.1)
        self.fail('the chat never reached state.json')


@only_on('linux', "it reads the processes' command lines and environments in /proc and wraps WebKitGTK's handler")
class SecretsLeaveNoTrace(unittest.TestCase):
    def test_the_key_appears_nowhere_not_even_in_the_tests_output(self):
        HOST.wait_until_gone()
        work = tempfile.mkdtemp(prefix='lumen-e2e-secrets-')
        try:
            key = 'sk-lumen-' + secrets.token_hex(20)
            with open(os.path.join(work, 'key'), 'w') as f:
                f.write(key)
            child = subprocess.run([sys.executable, '-m', 'unittest', '-v', 'test_secrets.Scenario'], cwd=HERE,
                                   env=dict(os.environ, LUMEN_SECRETS_SCENARIO=work), capture_output=True,
                                   timeout=300)
            output = child.stdout + child.stderr
            shown = output.decode(errors='replace').replace(key, '<the key>')[-8000:]
            self.assertEqual(child.returncode, 0, shown)
            self.assertIn('test_key_saved_used_and_found_nowhere', shown)
            self.assertNotIn('skipped', shown)
            self.assertEqual(places_holding(key, {'the scenario’s output': output}), [], shown)
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    unittest.main(verbosity=2)
