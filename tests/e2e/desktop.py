"""A student's desktop on the private X display: Openbox as window manager and a compositor, started before Lumen
and waited for until they own their selections, and root-window screenshots read as pixels (what the compositor
drew, not what the page's DOM says)."""
import ctypes
import ctypes.util
import os
import subprocess
import time

COMPOSITORS = {
    'picom': ['picom', '--backend', 'xrender'],
    'picom-glx': ['picom', '--backend', 'glx'],
    'xcompmgr': ['xcompmgr'],
}

_x11 = ctypes.CDLL(ctypes.util.find_library('X11') or 'libX11.so.6')
_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XInternAtom.restype = ctypes.c_ulong
_x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x11.XGetSelectionOwner.restype = ctypes.c_ulong
_x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]


def selection_owned(name):
    """Whether some client owns the X selection `name` on $DISPLAY (window managers and compositors announce
    themselves that way: WM_S0, _NET_WM_CM_S0)."""
    display = _x11.XOpenDisplay(None)
    if not display:
        raise RuntimeError('the X display could not be opened')
    try:
        return _x11.XGetSelectionOwner(display, _x11.XInternAtom(display, name.encode(), 0)) != 0
    finally:
        _x11.XCloseDisplay(display)


def wait_until(predicate, what, timeout=15):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError(f'{what} did not start')
        time.sleep(0.05)


class Desktop:
    """Openbox and `compositor` (a COMPOSITORS key, or None for the window manager alone) on $DISPLAY."""

    def __init__(self, compositor='picom'):
        self.processes = []
        log = open(os.devnull, 'wb')
        self.processes.append(subprocess.Popen(['openbox', '--sm-disable'], stdout=log, stderr=log))
        wait_until(lambda: selection_owned('WM_S0'), 'the window manager')
        if compositor:
            self.processes.append(subprocess.Popen(COMPOSITORS[compositor], stdout=log, stderr=log))
            wait_until(lambda: selection_owned('_NET_WM_CM_S0'), 'the compositor')

    def stop(self):
        for process in reversed(self.processes):
            process.terminate()
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.processes = []


def from_environment():
    """The desktop the e2e runner asks for in LUMEN_E2E_DESKTOP ('openbox+picom', 'openbox+xcompmgr', 'openbox'),
    or None on the bare server."""
    wanted = os.environ.get('LUMEN_E2E_DESKTOP', '')
    if not wanted:
        return None
    _, _, compositor = wanted.partition('+')
    return Desktop(compositor or None)


def root_pixels(x, y, width, height):
    """The root window's pixels in a rectangle, as rows of (r, g, b): what is on screen after compositing."""
    raw = subprocess.run(['import', '-window', 'root', '-crop', f'{width}x{height}+{x}+{y}', '-depth', '8', 'rgb:-'],
                         check=True, capture_output=True, timeout=30).stdout
    if len(raw) != width * height * 3:
        raise AssertionError(f'the screenshot has {len(raw)} bytes, not {width * height * 3}')
    return [[tuple(raw[(row * width + col) * 3:(row * width + col) * 3 + 3]) for col in range(width)]
            for row in range(height)]


def save_root(path):
    subprocess.run(['import', '-window', 'root', path], check=True, capture_output=True, timeout=30)


if __name__ == '__main__':
    # desktop.py openbox+picom COMMAND...: runs COMMAND with that desktop on $DISPLAY, as a student has it.
    import sys
    os.environ['LUMEN_E2E_DESKTOP'] = sys.argv[1]
    desktop = from_environment()
    try:
        status = subprocess.run(sys.argv[2:]).returncode
    finally:
        desktop.stop()
    sys.exit(status)
