"""The real Lumen on the screen as the student sees it: the island drawn where it stands (read from a screenshot of
the root window, after any compositor), its place at the top centre after a capture and after a window manager
moved it, and the keyboard back in Lumen once the file dialog closes.

Run through tests/e2e/run, on the bare X server and on Openbox with picom; LUMEN_E2E_DESKTOP names the latter.
"""
import os
import subprocess

import desktop
from hosts import only_on, wait_until
from test_attach import choose_in_dialog, xdotool
from test_chat import ChatCase
from test_pastes import FieldWindow
from test_student import make_pdf_pages

SCREEN_WIDTH = 1920
COMPOSITED = '+' in os.environ.get('LUMEN_E2E_DESKTOP', '')


def geometry(window):
    shell = dict(line.split('=', 1) for line in xdotool('getwindowgeometry', '--shell', window).split())
    return int(shell['X']), int(shell['Y']), int(shell['WIDTH']), int(shell['HEIGHT'])


def island_window():
    """Lumen's main window (the application's other windows are tiny and unmapped)."""
    def find():
        found = subprocess.run(['xdotool', 'search', '--onlyvisible', '--name', '^Lumen$'], capture_output=True,
                               text=True, timeout=10).stdout.split()
        return next((w for w in found if geometry(w)[2] >= 600), None)
    return wait_until(find, "Lumen's window")


@only_on('linux', 'root-window pixels, X window geometry and the X input focus')
class OnTheScreen(ChatCase):
    def setUp(self):
        self.window = island_window()

    def shell_on_screen(self):
        """The shell's rectangle in root coordinates: the window's origin on the X server plus the page's layout."""
        x, y, _, _ = geometry(self.window)
        r = self.session.run('const r = document.getElementById("lumen-shell").getBoundingClientRect();'
                             'return [r.left, r.top, r.width, r.height].map(Math.round);')
        return x + r[0], y + r[1], r[2], r[3]

    def test_the_island_is_drawn_with_its_outline_open_and_compact(self):
        s = self.session
        self.open_chat()
        s.click('header [data-action="home"]')
        s.wait_for('return document.getElementById("lumen-shell").classList.contains("home")')
        for state, script, inset in (('panel', None, 24), ('compact island', 'document.querySelector('
                                                           '"[data-action=collapse]").click();', 6)):
            with self.subTest(state):
                if script:
                    s.run(script)
                    s.wait_for('return document.getElementById("lumen-shell").classList.contains("compact")')

                def drawn():
                    # Far from every window: what the screen shows where nothing is drawn.
                    background = desktop.root_pixels(4, 1070, 1, 1)[0][0]
                    x, y, w, h = self.shell_on_screen()
                    pixels = desktop.root_pixels(x + inset, y + inset, w - 2 * inset, h - 2 * inset)
                    flat = [p for row in pixels for p in row]
                    # Drawn: text and icons in many colours over a real share of the area (the panel itself is
                    # nearly black, as a bare server's background is), never one flat colour.
                    covered = sum(p != background for p in flat) / len(flat)
                    colours = len(set(flat))
                    # Below the island the window is transparent (cut by its shape, or by its alpha under a
                    # compositor): the background shows, not black.
                    below = desktop.root_pixels(x + w // 2, y + h + 20, 1, 1)[0][0]
                    # Under a compositor the outline's rounded corner shows the background too.
                    corner = desktop.root_pixels(x, y + h - 1, 1, 1)[0][0]
                    ok = covered > 0.03 and colours >= 8 and below == background and (
                        not COMPOSITED or corner == background)
                    return ok or None, (covered, colours, background, below, corner)

                try:
                    wait_until(lambda: drawn()[0], f'the {state} on screen')
                except AssertionError:
                    desktop.save_root(os.path.join(self.folder, 'not-drawn.png'))
                    self.fail(f'the {state} is not drawn as it should be (covered share, colours, background, '
                              f'below, corner): {drawn()[1]}')

    def test_the_island_comes_back_to_the_top_centre(self):
        s = self.session

        def capture():
            self.assertIn('ok', s.invoke('capture', {'context': False}))

        def moved_by_the_window_manager():
            xdotool('windowmove', self.window, '120', '340')

        for disturbance in (capture, moved_by_the_window_manager, capture):
            with self.subTest(disturbance.__name__):
                disturbance()

                def at_top_centre():
                    x, y, w, _ = geometry(self.window)
                    return (x, y) == ((SCREEN_WIDTH - w) // 2, 0) or None
                try:
                    wait_until(at_top_centre, 'the island at the top centre', 10)
                except AssertionError:
                    self.fail(f'after {disturbance.__name__} the island stands at {geometry(self.window)}')
                # The backend's own idea of the frame agrees, so the next placement starts from the truth.
                self.assertEqual(s.invoke('resize', {'width': 600, 'height': 320, 'display': None}),
                                 {'ok': {'width': 600, 'height': 320}})
                x, y, w, _ = geometry(self.window)
                self.assertEqual((x, y), ((SCREEN_WIDTH - w) // 2, 0))

    def test_the_keyboard_comes_back_to_lumen_after_the_file_dialog(self):
        s = self.session
        reader = os.path.join(self.folder, 'reader.pdf')
        make_pdf_pages(reader, 12)  # long enough for the page picker
        field = FieldWindow()
        self.addCleanup(field.close)
        # The student worked in their editor, then went to Lumen and opened the dialog there.
        xdotool('windowfocus', '--sync', field.window)
        self.open_chat()
        xdotool('windowfocus', '--sync', self.window)
        s.click('[data-action="attach"]')
        choose_in_dialog(reader)
        s.wait_for('return document.activeElement && document.activeElement.id === "pdf-pages"', 30)
        try:
            wait_until(lambda: xdotool('getwindowfocus').strip() == self.window, "the keyboard in Lumen's window")
        except AssertionError:
            self.fail(f'the keyboard went to window {xdotool("getwindowfocus").strip()}, not to Lumen\'s '
                      f'{self.window} (the editor is {field.window})')
        # The next keys reach the page field, and none the editor.
        xdotool('key', '--clearmodifiers', 'ctrl+a')
        xdotool('type', '2')
        s.wait_for('return document.getElementById("pdf-pages").value === "2"')
        self.assertEqual(field.text(), '')
        s.click('[data-action="close-modal"]')
