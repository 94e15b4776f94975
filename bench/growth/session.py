#!/usr/bin/env python3
"""A long session in the real app: one streamed reply after another from a model server on 127.0.0.1
(tests/e2e/mock_provider.py), ten to a conversation, each a study reply in Markdown and maths of about 40 pieces, with
the web process's anonymous memory (and Lumen's own) read every 100 replies after a quiet pause. What the page or the
engine keeps of replies it no longer shows shows up as growth per 100 replies after the first 200. WebKit offers a page
no way to force a collection, so the readings include whatever garbage is still waiting for one.

Usage: bench/growth/session.py [path/to/lumen] [--replies 700] [--per-chat 10] [--every 100]
(default: the release build)
"""
import argparse
import json
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '../app'))
import lumen_app  # noqa: E402

lumen_app.ensure_private_desktop(os.path.abspath(__file__))

from mock_provider import MockProvider  # noqa: E402  (tests/e2e, on the path lumen_app set)

parser = argparse.ArgumentParser()
parser.add_argument('binary', nargs='?', default=lumen_app.DEFAULT_BINARY)
parser.add_argument('--replies', type=int, default=700)
parser.add_argument('--per-chat', type=int, default=10)
parser.add_argument('--every', type=int, default=100)
parser.add_argument('--pause', type=float, default=3.0)
options = parser.parse_args()
binary = os.path.abspath(options.binary)


def web_process(pid):
    for child, name in lumen_app.descendants(pid):
        if name.startswith('WebKitWebProces'):
            return child
    raise RuntimeError('the web process was not found')


def main():
    folder = tempfile.mkdtemp(prefix='lumen-session-')
    data = os.path.join(folder, 'data')
    os.makedirs(data)
    readings = []
    with MockProvider() as mock:
        mock.piece_delay = 0.005
        mock.reply_pieces = [(f'\n\n## Step {k}\n\n' if k % 8 == 0 else '') +
                             f'The value $x_{{{k}}} = \\frac{{7}}{{{k + 1}}}$ is **{k}**; ' for k in range(40)]
        document = {'version': 1, 'current': 'c0', 'settings': {
            'provider': 'ollama', 'models': {'ollama': 'llama-mock'},
            'endpoints': {'ollama': mock.url, 'lmstudio': 'http://127.0.0.1:1'}},
            'conversations': [{'id': 'c0', 'title': 'New chat', 'updated': 1, 'draft': '', 'attachments': [],
                               'messages': []}]}
        with open(os.path.join(data, 'state.json'), 'w') as f:
            json.dump(document, f)
        driver = lumen_app.webdriver()
        try:
            s = lumen_app.start(driver, binary, data)
            try:
                pid = lumen_app.lumen_pid(data)
                web = web_process(pid)
                s.wait_for('return performance.getEntriesByName("lumen-home-drawn").length > 0', 120)
                lumen_app.open_panel(s)

                def read(n):
                    time.sleep(options.pause)
                    web_kib = lumen_app.memory_kib(web)['RssAnon']
                    own_kib = lumen_app.memory_kib(pid)['RssAnon']
                    readings.append((n, web_kib / 1024, own_kib / 1024))
                    print(f'{n} replies: web process {web_kib / 1024:.1f} MiB anonymous, Lumen\'s own '
                          f'{own_kib / 1024:.1f} MiB', flush=True)

                read(0)
                for n in range(1, options.replies + 1):
                    if n % options.per_chat == 1 and n > 1:
                        s.run('document.querySelector(\'header [data-action="home"]\')?.click()')
                        s.wait_for('return !!document.querySelector(\'.actions [data-action="new"]\')', 30)
                        s.run('document.querySelector(\'.actions [data-action="new"]\').click()')
                    s.wait_for('return !!document.getElementById("draft")', 30)
                    s.run('const d = document.getElementById("draft"); d.value = arguments[0];'
                          'd.dispatchEvent(new Event("input", {bubbles: true}));'
                          'document.querySelector("button.send").click();', f'Question {n}: explain the fraction')
                    # The request reaching the server means the page is busy with it: then its end is waited for.
                    deadline = time.monotonic() + 60
                    while len(mock.chats()) < n:
                        if time.monotonic() > deadline:
                            raise RuntimeError(f'reply {n} was never asked for')
                        time.sleep(0.005)
                    s.wait_for('return !document.getElementById("lumen-shell").classList.contains("busy")', 60)
                    if n % options.every == 0:
                        read(n)
            finally:
                s.close()
        finally:
            driver.stop()
            shutil.rmtree(folder, ignore_errors=True)
    at = dict((n, web) for n, web, _ in readings)
    last = readings[-1][0]
    if 200 in at and last > 200:
        per100 = (at[last] - at[200]) * 100 / (last - 200)
        print(f'web process growth after the first 200 replies: {per100:.2f} MiB per 100 replies (target <= 2)')


main()
