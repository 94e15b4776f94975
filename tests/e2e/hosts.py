"""Where the end-to-end suite runs Lumen, chosen by LUMEN_E2E_HOST: `linux` (the default: the GTK program under
WebKitWebDriver) or `windows` (lumen.exe under Wine, its page in Chromium, through host_windows.py).

Tests start Lumen only through `HOST.start`, and what only one host has (X clipboards, root-window pixels, the D-Bus
name, the Linux keyring, Unix signals) is marked with `only_on`, so every other test runs on both hosts as it stands.
"""
import atexit
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from webdriver import Driver

NAME = os.environ.get('LUMEN_E2E_HOST', 'linux')
if NAME not in ('linux', 'windows'):
    raise RuntimeError(f'LUMEN_E2E_HOST is {NAME!r}: it names the host to test, linux or windows')

HERE = os.path.dirname(os.path.abspath(__file__))


def only_on(name, reason):
    """Skips a test or class on every host but `name`, saying why."""
    return unittest.skipUnless(NAME == name, f'{name} only: {reason}')


def wait_until(predicate, what, timeout=15):
    deadline = time.monotonic() + timeout
    while True:
        last = predicate()
        if last:
            return last
        if time.monotonic() > deadline:
            raise AssertionError(f'timed out waiting for {what}')
        time.sleep(0.05)


# ---- Linux ---------------------------------------------------------------------------------------------------

APP_ID = 'com.kestrow.lumen'


def _gdbus(*args):
    return subprocess.run(['gdbus', 'call', '--session', *args], check=True, capture_output=True, text=True,
                          timeout=10).stdout


def _xdotool(*args):
    return subprocess.run(['xdotool', *args], check=True, capture_output=True, text=True, timeout=30).stdout


def _geometry(window):
    shell = dict(line.split('=', 1) for line in _xdotool('getwindowgeometry', '--shell', window).split())
    return int(shell['X']), int(shell['Y']), int(shell['WIDTH']), int(shell['HEIGHT'])


class LinuxLumen:
    """One Lumen started by WebKitWebDriver: its page session and its data folder."""

    def __init__(self, host, driver, session, data):
        self.host = host
        self.driver = driver
        self.session = session
        self.data = data

    def pid(self, timeout=10):
        """The Lumen process (each test has its own data folder, which is on its command line)."""
        deadline = time.monotonic() + timeout
        needle = self.data.encode()
        while time.monotonic() < deadline:
            for entry in filter(str.isdigit, os.listdir('/proc')):
                try:
                    with open(f'/proc/{entry}/cmdline', 'rb') as f:
                        if needle in f.read().split(b'\0'):
                            return int(entry)
                except OSError:
                    continue
            time.sleep(0.02)
        raise RuntimeError('the Lumen process was not found')

    def running(self):
        return self.host.running()

    def abandon(self):
        """For a Lumen that was made to end (a signal): ends the driver without waiting on the session."""
        self.driver.stop()

    def stop(self):
        """Ends the session (WebKitWebDriver closes its browser, which is Lumen) and the driver, and waits until
        the single-instance name is free, so the next start is a start and not a hand-over."""
        self.session.close()
        self.driver.stop()
        self.host.wait_until_gone()


class LinuxHost:
    name = 'linux'
    page_url = 'lumen://localhost/lumen.html'
    binary = os.path.abspath(os.environ.get('LUMEN_BINARY', os.path.join(HERE, '../../build/dev/backend/lumen')))
    # What Settings says where keys are kept, and the system's name in the version line.
    system = 'Linux'

    keyring = None

    def start(self, data, args=(), env=None, output=subprocess.DEVNULL, keys='memory', timeout=30):
        """Starts Lumen on the data folder `data` with automation on; `env` is its whole environment (the
        caller's by default), `output` takes its and the driver's output (None shares the caller's), `keys`
        'memory' keeps keys in the process, 'system' in the session's Secret Service."""
        self.wait_until_gone()
        if keys == 'system':
            self.start_keyring()
        driver = Driver(env=env, output=output)
        argv = ['--automation', '--data-dir', data, *(['--keys', 'memory'] if keys == 'memory' else []), *args]
        try:
            session = driver.start_lumen(self.binary, argv, timeout=timeout)
        except BaseException:
            driver.stop()
            raise
        return LinuxLumen(self, driver, session, data)

    def running(self):
        """Whether some Lumen holds the single-instance name on the session bus."""
        out = subprocess.run(['gdbus', 'call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path',
                              '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.NameHasOwner', APP_ID],
                             capture_output=True, text=True, timeout=10).stdout
        return 'true' in out

    def wait_until_gone(self, timeout=15):
        # A new start while the old process still holds the name would only wake the old one.
        wait_until(lambda: not self.running(), 'the previous Lumen to exit', timeout)

    def second_start(self, data):
        """Starts Lumen again on `data` while one runs; answers the second program's exit code and error output."""
        second = subprocess.run([self.binary, '--data-dir', data, '--keys', 'memory'], timeout=20,
                                capture_output=True)
        return second.returncode, second.stderr.decode(errors='replace')

    def _menu(self):
        # The indicator exports the tray menu over D-Bus (dbusmenu); entries are activated as a desktop would.
        tree = subprocess.run(['gdbus', 'introspect', '--session', '--dest', APP_ID, '--object-path', '/',
                               '--recurse'], check=True, capture_output=True, text=True, timeout=10).stdout
        path = next(line.split()[1] for line in tree.splitlines()
                    if line.strip().startswith('node ') and line.strip().endswith('/Menu {'))
        layout = _gdbus('--dest', APP_ID, '--object-path', path, '--method', 'com.canonical.dbusmenu.GetLayout',
                        '--', '0', '-1', '["label"]')
        return path, [(label, int(i)) for i, label in re.findall(r"<\((\d+), \{'label': <'([^']*)'>\}", layout)]

    def tray_entries(self, lumen):
        return [label for label, _ in self._menu()[1]]

    def choose_tray_entry(self, lumen, label):
        path, entries = self._menu()
        _gdbus('--dest', APP_ID, '--object-path', path, '--method', 'com.canonical.dbusmenu.Event', '--',
               str(dict(entries)[label]), 'clicked', '<0>', '0')

    def press_context_shortcut(self, lumen):
        # The chord is grabbed on the root window: keys typed through XTest reach it wherever the focus is.
        subprocess.run(['xdotool', 'key', '--clearmodifiers', 'ctrl+shift+space'], check=True, timeout=30)

    def drop_files(self, lumen, paths):
        """Drags `paths` from another application's window (a small GTK drag source) onto the page with the
        pointer, as a student drags them from their file manager, and lets go once the page shows the drop zone."""
        s = lumen.session
        source = subprocess.Popen([os.path.join(os.path.dirname(self.binary), 'tests', 'drag_source'), '40', '700',
                                   *paths], stdout=subprocess.PIPE, text=True)
        try:
            if source.stdout.readline().strip() != 'ready':
                raise AssertionError('the drag source did not start')
            [window] = _xdotool('search', '--sync', '--onlyvisible', '--name', '^Drag source$').split()
            sx, sy, sw, sh = _geometry(window)
            [lumen_window] = [w for w in _xdotool('search', '--onlyvisible', '--name', '^Lumen$').split()
                              if _geometry(w)[2] >= 600]
            lx, ly, _, _ = _geometry(lumen_window)
            tx, ty = s.run('const r = document.getElementById("lumen-shell").getBoundingClientRect();'
                           'return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];')
            _xdotool('mousemove', '--sync', str(sx + sw // 2), str(sy + sh // 2))
            _xdotool('mousedown', '1')
            # Past the drag threshold inside the source, then across to the page in steps, as a hand moves.
            _xdotool('mousemove', '--sync', str(sx + sw // 2 + 20), str(sy + sh // 2 + 20))
            for step in range(1, 11):
                x = sx + sw // 2 + (lx + tx - sx - sw // 2) * step // 10
                y = sy + sh // 2 + (ly + ty - sy - sh // 2) * step // 10
                _xdotool('mousemove', '--sync', str(x), str(y))
            # The page hears of the files over it; a small move keeps the drag's position messages coming.
            deadline = time.monotonic() + 15
            while not s.run('return document.getElementById("lumen-shell").classList.contains("drop-zone")'):
                if time.monotonic() > deadline:
                    raise AssertionError('the page never showed the files over it')
                _xdotool('mousemove_relative', '--sync', '--', '1', '0')
                _xdotool('mousemove_relative', '--sync', '--', '-1', '0')
            _xdotool('mouseup', '1')
            outcome = source.stdout.readline().strip()
            if outcome != 'dropped':
                raise AssertionError(f'the drag ended {outcome or "without a word"}, not with a drop')
        finally:
            source.stdout.close()
            source.kill()
            source.wait(10)

    def start_keyring(self):
        """A keyring daemon of its own on the suite's private session bus, its keyring in a temporary home and
        unlocked with an empty password, for the rest of the run: the user's keyring is never reached."""
        if LinuxHost.keyring is not None:
            return
        home = tempfile.mkdtemp(prefix='lumen-e2e-keyring-')
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, 'data'),
                   XDG_CONFIG_HOME=os.path.join(home, 'config'), XDG_CACHE_HOME=os.path.join(home, 'cache'))
        # An empty line is the empty password; with no input at all the daemon makes no keyring.
        daemon = subprocess.Popen(['gnome-keyring-daemon', '--foreground', '--unlock', '--components=secrets'],
                                  env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        daemon.stdin.write(b'\n')
        daemon.stdin.close()

        def stop():
            daemon.terminate()
            daemon.wait(10)
            shutil.rmtree(home, ignore_errors=True)
        atexit.register(stop)
        LinuxHost.keyring = daemon

        def owned():
            return 'true' in _gdbus('--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
                                    '--method', 'org.freedesktop.DBus.NameHasOwner', 'org.freedesktop.secrets')
        wait_until(owned, 'the keyring daemon on the session bus')

    @staticmethod
    def _key_attributes(provider):
        return ['service', APP_ID, 'target', f'{provider}.{APP_ID}']

    def stored_key(self, provider):
        """The key the credential store holds for `provider`, or None."""
        found = subprocess.run(['secret-tool', 'lookup', *self._key_attributes(provider)], capture_output=True,
                               text=True, timeout=10)
        return found.stdout if found.returncode == 0 and found.stdout else None

    def remove_stored_key(self, provider):
        subprocess.run(['secret-tool', 'clear', *self._key_attributes(provider)], capture_output=True, timeout=10)

    def capture_failure(self):
        """The status line after a screenshot, where this host cannot take one; None where it can."""
        return None


# ---- Windows -------------------------------------------------------------------------------------------------

def windows_host():
    """lumen.exe under Wine with its page in Chromium: tests/e2e/host_windows.py answers the same questions."""
    import host_windows
    return host_windows.WindowsHost()


HOST = LinuxHost() if NAME == 'linux' else windows_host()
