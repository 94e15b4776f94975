"""Attaching schoolwork in the real Lumen: a PDF and a HEIC photo chosen in the system's file dialog and a screenshot
become chips and travel in the next request to a local model server (the mock on 127.0.0.1), as image parts and
Document text.

Run through tests/e2e/run, which provides Xvfb and a private D-Bus session. The file dialog is driven with xdotool:
focus it, type the file's path into its location field, press Return.
"""
import base64
import os
import struct
import subprocess
import time
import unittest
import zlib

from hosts import only_on
from mock_provider import REPLY
from test_chat import ChatCase, current_messages

PDF_TEXT = 'Photosynthesis worksheet question one'


def make_pdf(path, text):
    """A one-page US Letter PDF with one line of Helvetica, offsets computed so the cross-reference table is exact."""
    stream = f'BT /F1 18 Tf 72 700 Td ({text}) Tj ET'.encode()
    objects = [
        b'<< /Type /Catalog /Pages 2 0 R >>',
        b'<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
        b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R '
        b'/Resources << /Font << /F1 5 0 R >> >> >>',
        b'<< /Length %d >>\nstream\n' % len(stream) + stream + b'\nendstream',
        b'<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
    ]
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


def make_png(path, width, height):
    """An RGB gradient PNG."""
    rows = b''.join(b'\0' + b''.join(bytes((x * 255 // width, y * 255 // height, 128)) for x in range(width))
                    for y in range(height))

    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    with open(path, 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0)) +
                chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b''))


def xdotool(*args):
    return subprocess.run(['xdotool', *args], check=True, capture_output=True, text=True, timeout=30).stdout


def choose_in_dialog(path, timeout=20):
    """Waits for the file dialog, types `path` into its location field and accepts it."""
    deadline = time.monotonic() + timeout
    dialog = None
    while dialog is None:
        found = []
        for window in subprocess.run(['xdotool', 'search', '--onlyvisible', '--name', '^Attach schoolwork$'],
                                     capture_output=True, text=True, timeout=10).stdout.split():
            geometry = xdotool('getwindowgeometry', '--shell', window)
            size = dict(line.split('=', 1) for line in geometry.split())
            if int(size['WIDTH']) > 300 and int(size['HEIGHT']) > 200:
                found.append(window)
        if found:
            dialog = found[-1]
        elif time.monotonic() > deadline:
            raise AssertionError('the file dialog did not appear')
        else:
            time.sleep(0.1)
    # Without a window manager the dialog must be given the input focus before XTest typing reaches it.
    xdotool('windowfocus', '--sync', dialog)
    xdotool('key', '--clearmodifiers', 'ctrl+l')
    time.sleep(0.3)
    xdotool('type', '--delay', '10', path)
    time.sleep(0.3)
    xdotool('key', 'Return')


@only_on('linux', "GTK's file dialog driven with xdotool, and the Linux helper's screenshot of the X screen")
class AttachThroughTheDialog(ChatCase):
    def test_a_pdf_and_a_photo_travel_as_image_parts_and_document_text(self):
        s = self.session
        files = os.path.join(self.folder, 'files')
        os.makedirs(files)
        pdf = os.path.join(files, 'worksheet.pdf')
        png = os.path.join(files, 'leaf.png')
        photo = os.path.join(files, 'leaf.heic')
        make_pdf(pdf, PDF_TEXT)
        make_png(png, 64, 48)
        subprocess.run(['heif-enc', '-q', '90', '-o', photo, png], check=True, capture_output=True, timeout=60)

        self.open_chat()
        self.connect_local_server()

        for path, chips in ((pdf, 1), (photo, 2)):
            s.click('[data-action="attach"]')
            choose_in_dialog(path)
            # The draft's chips are removable; the messages' chips are not.
            s.wait_for('return document.querySelectorAll(".chip [data-action^=\'remove:\']").length === arguments[0]'
                       ' && !document.getElementById("lumen-shell").classList.contains("busy")', 30, chips)

        # A screenshot of the screen the island is on (the helper captures the X screen; the island hides meanwhile).
        s.click('header [data-action="home"]')
        s.click('[data-action="screenshot"]')
        s.wait_for('return document.getElementById("lumen-shell").classList.contains("chat")'
                   ' && document.querySelectorAll(".chip [data-action^=\'remove:\']").length === 3', 30)

        question = 'Which process does the worksheet ask about?'
        self.send(question)
        self.wait_idle()

        [chat] = self.mock.chats()
        user = chat['body']['messages'][-1]
        self.assertEqual(user['role'], 'user')
        parts = user['content']
        self.assertIsInstance(parts, list)
        text = ''.join(p.get('text', '') for p in parts if p.get('type') == 'text')
        self.assertIn(question, text)
        self.assertIn('\n\nDocument: worksheet.pdf · page 1\n', text)
        self.assertIn(PDF_TEXT, text)
        images = [p['image_url']['url'] for p in parts if p.get('type') == 'image_url']
        self.assertEqual(len(images), 3)
        sizes = []
        for url in images:
            self.assertTrue(url.startswith('data:image/png;base64,'), url[:40])
            png = base64.b64decode(url.split(',', 1)[1])
            self.assertEqual(png[:8], b'\x89PNG\r\n\x1a\n')
            sizes.append(struct.unpack('>II', png[16:24]))
        # The PDF page is rendered at twice its 612 x 792 pt size; the photo keeps its own size; the screenshot is
        # the virtual screen's.
        self.assertEqual(sizes, [(1224, 1584), (64, 48), (1920, 1080)])

        doc = self.state_on_disk(lambda d: ('assistant', REPLY, 'complete') in current_messages(d))
        chat_record = next(c for c in doc['conversations'] if c['id'] == doc['current'])
        sent = chat_record['messages'][0]['attachments']
        self.assertEqual([a['name'] for a in sent][:2], ['worksheet.pdf · page 1', 'leaf.heic'])
        self.assertEqual(len(sent), 3)
        self.assertEqual(chat_record['attachments'], [])


if __name__ == '__main__':
    unittest.main(verbosity=2)
