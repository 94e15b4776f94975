"""What a student meets in the real Lumen between the main flows: the words Settings uses for this system,
the message box focused from the start, a question typed at Home after preparing pastes, the PDF page picker after
a mistyped page list, and a file dialog that leaves nothing but the chosen files behind (no GTK criticals).

Run through tests/e2e/run. The app's own output is kept in a file, so what GTK logs while the dialog is open can be
read; the words and the dialog are the Linux host's.
"""
import os
import tempfile
import unittest

from hosts import HOST, only_on
from mock_provider import REPLY
from test_attach import choose_in_dialog
from test_chat import ChatCase, current_messages


def cmake_version():
    """The project version CMake built the binary under test with, from its build folder's cache."""
    cache = os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(HOST.binary))), 'CMakeCache.txt')
    with open(cache, encoding='utf-8') as f:
        for line in f:
            if line.startswith('CMAKE_PROJECT_VERSION:'):
                return line.split('=', 1)[1].strip()
    raise AssertionError(f'{cache} names no project version')


def make_pdf_pages(path, count):
    """A PDF of `count` blank US Letter pages, offsets computed so the cross-reference table is exact."""
    kids = ' '.join(f'{3 + i} 0 R' for i in range(count))
    objects = [b'<< /Type /Catalog /Pages 2 0 R >>', f'<< /Type /Pages /Kids [{kids}] /Count {count} >>'.encode()]
    objects += [b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>'] * count
    out = bytearray(b'%PDF-1.4\n')
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b'%d 0 obj\n' % number + body + b'\nendobj\n'
    xref = len(out)
    out += b'xref\n0 %d\n0000000000 65535 f \n' % (len(objects) + 1)
    out += b''.join(b'%010d 00000 n \n' % o for o in offsets)
    out += b'trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n' % (len(objects) + 1, xref)
    with open(path, 'wb') as f:
        f.write(out)


class Student(ChatCase):
    @classmethod
    def setUpClass(cls):
        cls.output = cls.output_to = tempfile.NamedTemporaryFile(prefix='lumen-e2e-output-', suffix='.log',
                                                                  delete=False)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.output.close()
        os.unlink(cls.output.name)

    def app_output(self):
        with open(self.output.name, encoding='utf-8', errors='replace') as f:
            return f.read()

    @only_on('linux', 'the words Settings uses for the Linux system')
    def test_1_settings_speak_of_this_system_and_the_message_box_has_the_focus(self):
        s = self.session
        s.wait_for('return document.activeElement && document.activeElement.id === "draft"')
        s.run('document.dispatchEvent(new KeyboardEvent("keydown", {key: ",", ctrlKey: true}))')
        s.wait_for('return !!document.querySelector(".version")')
        text = s.run('return document.querySelector(".panel-body").textContent')
        self.assertIn('API keys stay in the system keyring.', text)
        self.assertIn('saved on this computer.', text)
        self.assertIn(f'Lumen {cmake_version()} · Linux · ', text)
        self.assertNotIn('Windows', text)
        self.assertEqual(s.run('return [...document.querySelectorAll("#language option")].map((o) => o.value)'),
                         ['Automatic', 'en-US'])
        s.run('document.dispatchEvent(new KeyboardEvent("keydown", {key: "Escape"}))')
        s.wait_for('return document.activeElement && document.activeElement.id === "draft"')

    def test_2_a_question_typed_at_home_after_preparing_pastes_is_answered(self):
        s = self.session
        self.open_chat()
        self.connect_local_server()
        self.mock.reply_pieces = ['[{"text": "mitochondria"}, {"text": "chlorophyll"}]']
        s.click('[data-action="pastes"]')
        s.wait_for('return !!document.getElementById("queue-instruction")')
        s.type_into('#queue-instruction', 'One word for each blank')
        s.click('[data-action="generate-pastes"]')
        s.wait_for('return document.querySelectorAll(".answer").length === 2', 20)
        s.click('.review-footer [data-action="close-modal"]')
        s.wait_for('return !!document.querySelector(".queue-strip")')

        self.mock.reply_pieces = [REPLY]
        s.click('header [data-action="home"]')
        s.wait_for('return document.getElementById("lumen-shell").classList.contains("home")')
        question = 'What is the derivative of x^2?'
        s.type_into('#draft', question)
        s.click('button.send')
        self.wait_idle()
        doc = self.state_on_disk(lambda d: ('assistant', REPLY, 'complete') in current_messages(d))
        self.assertEqual(current_messages(doc)[-2], ('user', question, 'complete'))
        self.assertIn(question, str(self.mock.chats()[-1]['body']['messages']))

    @only_on('linux', "GTK's file dialog, driven with xdotool, and GTK's log")
    def test_3_the_page_picker_keeps_its_buttons_after_an_error_and_the_dialog_logs_no_criticals(self):
        s = self.session
        files = os.path.join(self.folder, 'files')
        os.makedirs(files, exist_ok=True)
        reader = os.path.join(files, 'reader.pdf')
        make_pdf_pages(reader, 12)
        notes = os.path.join(files, 'notes.txt')
        with open(notes, 'w', encoding='utf-8') as f:
            f.write('Osmosis: water moves across a membrane.')
        self.open_chat()

        s.click('[data-action="attach"]')
        choose_in_dialog(reader)
        s.wait_for('return document.activeElement && document.activeElement.id === "pdf-pages"', 30)
        s.clear('#pdf-pages')
        s.type_into('#pdf-pages', '13\ue007')
        s.wait_for('return document.querySelector(".panel-body > .status")?.textContent'
                   ' === "Error: Choose pages between 1 and 12."')
        # Once the picker has its final size, both buttons are in full view inside it, with nothing to scroll to.
        s.wait_for('return document.querySelector(".surface").getBoundingClientRect().height >= 299', 15)
        self.assertEqual(s.run(
            'const body = document.querySelector(".panel-body"); const view = body.getBoundingClientRect();'
            'return [body.scrollHeight <= body.clientHeight, ...["close-modal", "pdf-confirm"].map((a) => {'
            ' const b = document.querySelector(`.panel-body [data-action="${a}"]`).getBoundingClientRect();'
            ' return b.top >= view.top && b.bottom <= view.bottom && b.right <= view.right; })]'), [True, True, True])
        s.clear('#pdf-pages')
        s.type_into('#pdf-pages', '2-3\ue007')
        s.wait_for('return document.querySelectorAll(".chip [data-action^=\'remove:\']").length === 2', 30)

        for expected in (3, 4):
            s.click('[data-action="attach"]')
            choose_in_dialog(notes)
            s.wait_for('return document.querySelectorAll(".chip [data-action^=\'remove:\']").length === arguments[0]'
                       ' && !document.getElementById("lumen-shell").classList.contains("busy")', 30, expected)
        self.assertNotIn('Gtk-CRITICAL', self.app_output())


if __name__ == '__main__':
    unittest.main(verbosity=2)
