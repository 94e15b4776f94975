#!/usr/bin/env python3
"""The program holds API keys in its memory, so a crash of it must leave no core dump behind, however the machine
is set up to write them. Usage: core_dump_test.py LUMEN_BINARY"""

import os
import resource
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BINARY = None


def allow_core_files():
    soft, hard = resource.getrlimit(resource.RLIMIT_CORE)
    resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))


def crash(command, folder, answers_calls=False):
    """Starts `command` in `folder` with core files allowed, crashes it with SIGSEGV, and answers whether the
    kernel reports a core dump. A program that `answers_calls` is crashed once it has answered one, so it has
    certainly started (a sanitizer build on a busy machine can take seconds); any other after half a second."""
    child = subprocess.Popen(command, cwd=folder, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE if answers_calls else subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, preexec_fn=allow_core_files)
    if answers_calls:
        child.stdin.write(b'{"id":1,"cmd":"load_state","args":{}}\n')
        child.stdin.flush()
        if not child.stdout.readline():
            raise AssertionError("the program ended before it answered")
    else:
        time.sleep(0.5)
    child.send_signal(signal.SIGSEGV)
    _, status = os.waitpid(child.pid, 0)
    child.returncode = 0
    child.stdin.close()
    if child.stdout:
        child.stdout.close()
    return os.WIFSIGNALED(status) and os.WCOREDUMP(status)


class CoreDumps(unittest.TestCase):
    def test_a_crash_leaves_no_core_dump(self):
        with tempfile.TemporaryDirectory() as folder:
            # Whether this machine dumps at all: a program that does nothing to prevent it.
            with tempfile.TemporaryDirectory() as control:
                if not crash(["sleep", "30"], control):
                    self.skipTest("this machine writes no core dumps, so there is nothing to keep out")
            data = os.path.join(folder, "data")
            self.assertFalse(crash([BINARY, "--headless", "--keys", "memory", "--data-dir", data], folder,
                                   answers_calls=True))
            self.assertEqual([name for name in os.listdir(folder) if name.startswith("core")], [])


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
