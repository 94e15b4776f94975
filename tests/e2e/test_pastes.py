"""Prepared pastes in the real Lumen: the model (the mock on 127.0.0.1) answers three items, the queue starts, and
three presses of Ctrl+Shift+V typed through XTest paste them in order into another application's text field (a small
GTK test window with its accessibility bridge on), while the queue strip counts them.

Run through tests/e2e/run, which provides Xvfb and a private D-Bus session; the accessibility bus starts there on
first use.
"""
import os
import subprocess
import time

from hosts import HOST, only_on
from test_attach import xdotool
from test_chat import ChatCase

ANSWERS = ['mitochondria', 'chlorophyll', 'glucose']
FIELD_WINDOW = os.environ.get('LUMEN_FIELD_WINDOW',
                              os.path.join(os.path.dirname(HOST.binary), 'tests', 'field_window'))


class FieldWindow:
    """The test window: one command per line on its standard input, one answer line each."""

    def __init__(self):
        env = dict(os.environ)
        env.pop('NO_AT_BRIDGE', None)  # the other application must show its fields to the accessibility bus
        self.process = subprocess.Popen([FIELD_WINDOW], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                        env=env)
        ready = self.process.stdout.readline().split()
        if not ready or ready[0] != 'ready':
            raise AssertionError(f'the field window did not start: {ready}')
        self.window = ready[1]

    def call(self, line):
        self.process.stdin.write(line + '\n')
        self.process.stdin.flush()
        return self.process.stdout.readline().rstrip('\n')

    def text(self):
        return self.call('get')[len('text '):]

    def close(self):
        self.process.stdin.close()
        self.process.wait(10)
        self.process.stdout.close()


@only_on('linux', "XTest keys, the X clipboard and a GTK field read through AT-SPI")
class PasteQueue(ChatCase):
    def test_three_prepared_answers_paste_in_order_one_per_shortcut(self):
        s = self.session
        field = FieldWindow()
        self.addCleanup(field.close)

        self.open_chat()
        self.connect_local_server()
        self.mock.reply_pieces = ['```json\n[{"text": "mitochondria"}, ', '{"text": "chlorophyll"}, ',
                                  '{"text": "glucose"}]\n```']

        s.click('[data-action="pastes"]')
        s.wait_for('return !!document.getElementById("queue-instruction")')
        s.type_into('#queue-instruction', 'One word for each blank of the biology worksheet')
        s.click('[data-action="generate-pastes"]')
        s.wait_for('return document.querySelectorAll("[data-action^=\'copy-paste:\']").length === 3', 30)
        s.click('[data-action="start-queue"]')
        s.wait_for('return document.querySelector(".queue-strip [role=status]")?.textContent'
                   '.startsWith("0/3 sent")', 15)

        # The student goes back to the worksheet's field; each press and release of the chord pastes the next answer.
        self.assertEqual(field.call('focus'), 'ok')
        for count in (1, 2, 3):
            xdotool('key', '--clearmodifiers', 'ctrl+shift+v')
            s.wait_for('return document.querySelector(".queue-strip [role=status]")?.textContent'
                       '.startsWith(arguments[0])', 30, f'{count}/3 sent')
            self.assertEqual(field.text(), ''.join(ANSWERS[:count]))

        # The last answer frees the chord: it reaches the focused application again and pastes nothing more.
        xdotool('key', '--clearmodifiers', 'ctrl+shift+v')
        time.sleep(1)
        self.assertEqual(field.text(), ''.join(ANSWERS))
        self.assertTrue(s.run('return document.querySelector(".queue-strip [role=status]").textContent'
                              '.startsWith("3/3 sent")'))


if __name__ == '__main__':
    import unittest
    unittest.main(verbosity=2)
