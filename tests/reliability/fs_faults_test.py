#!/usr/bin/env python3
"""State file saves and loads on file systems that fail: full, read-only, a file where the folder should be, and
files the program may not read or write. Every failure is answered with one sentence and nothing on disk that was
good before changes.

Usage: fs_faults_test.py LUMEN_BINARY
Needs root (mounts, and dropping to an ordinary user); without it the tests say so and skip.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lumen_session import Session, document  # noqa: E402

BINARY = None
UNPRIVILEGED = 65534  # nobody / nogroup


def snapshot(folder):
    """Every file in `folder` with its bytes."""
    if not folder.is_dir():
        return {}
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir()) if p.is_file()}


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True).encode()


class FileSystemFaults(unittest.TestCase):
    def setUp(self):
        self.folder = Path(tempfile.mkdtemp(prefix="lumen-fs-"))
        self.mounts = []

    def tearDown(self):
        for mount in reversed(self.mounts):
            subprocess.run(["umount", "-l", str(mount)], check=False)
        shutil.rmtree(self.folder, ignore_errors=True)

    def start(self, data, user=None):
        session = Session(BINARY, data, user)
        self.addCleanup(session.close)
        return session

    def mount_tmpfs(self, size):
        if os.geteuid() != 0:
            self.skipTest("needs root to mount a small file system")
        point = self.folder / f"mnt{len(self.mounts)}"
        point.mkdir()
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", str(point)],
                              capture_output=True, text=True)
        if done.returncode != 0:
            self.skipTest(f"cannot mount a tmpfs here: {done.stderr.strip()}")
        self.mounts.append(point)
        return point

    def assert_one_sentence(self, reply, *expected_parts):
        self.assertIsNotNone(reply, "the program died instead of answering")
        self.assertNotIn("ok", reply)
        error = reply["error"]
        self.assertTrue(error and "\n" not in error, repr(error))
        for part in expected_parts:
            self.assertIn(part, error)

    def test_a_save_that_fills_the_disk_fails_and_keeps_the_good_file(self):
        data = self.mount_tmpfs("1m") / "data"
        session = self.start(data)
        small = document(3)
        self.assertEqual(session.call("save_state", {"state": small}), {"id": 1, "ok": None})
        self.assertEqual(session.call("save_state", {"state": document(4)}), {"id": 2, "ok": None})
        before = snapshot(data)

        reply = session.call("save_state", {"state": document(5, pad_bytes=3_000_000)})
        self.assert_one_sentence(reply, "state.tmp", "No space left on device")
        after = snapshot(data)
        self.assertEqual(after["state.json"], before["state.json"])
        self.assertEqual(after["state.backup.json"], before["state.backup.json"])

        # The partial temporary file does not stand in the way once there is room again.
        self.assertEqual(session.call("save_state", {"state": document(6)})["ok"], None)
        self.assertEqual(session.call("load_state")["ok"], document(6))
        self.assertEqual(json.loads((data / "state.backup.json").read_bytes()), document(4))
        session.close()

    def test_a_read_only_folder_refuses_saves_and_still_loads(self):
        point = self.mount_tmpfs("4m")
        data = point / "data"
        data.mkdir()
        (data / "state.json").write_bytes(compact(document(1)))
        (data / "state.backup.json").write_bytes(compact(document(0)))
        subprocess.run(["mount", "-o", "remount,ro", str(point)], check=True)
        before = snapshot(data)

        session = self.start(data)
        self.assertEqual(session.call("load_state")["ok"], document(1))
        self.assert_one_sentence(session.call("save_state", {"state": document(9)}), "Read-only file system")
        session.close()
        self.assertEqual(snapshot(data), before)

        # A history holding an API key must be rewritten without it: where that cannot happen the load says so
        # and the file stays as it is.
        keyed = document(2)
        keyed["settings"]["models"] = {"openai": "sk-proj-0123456789abcdefghijklmnopqrstuv"}
        subprocess.run(["mount", "-o", "remount,rw", str(point)], check=True)
        (data / "state.json").write_bytes(compact(keyed))
        subprocess.run(["mount", "-o", "remount,ro", str(point)], check=True)
        before = snapshot(data)
        session = self.start(data)
        self.assert_one_sentence(session.call("load_state"), "Read-only file system")
        session.close()
        self.assertEqual(snapshot(data), before)

    def test_a_file_where_the_folder_should_be(self):
        data = self.folder / "data"
        data.write_bytes(b"not a folder")
        session = self.start(data)
        self.assert_one_sentence(session.call("load_state"), "Could not create the folder")
        self.assert_one_sentence(session.call("save_state", {"state": document(1)}), "Could not create the folder")
        session.close()
        self.assertEqual(data.read_bytes(), b"not a folder")

    def test_missing_permissions(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run the program as another user")
        self.folder.chmod(0o755)
        data = self.folder / "data"
        data.mkdir(mode=0o755)
        (data / "state.json").write_bytes(compact(document(1)))
        (data / "state.backup.json").write_bytes(compact(document(0)))
        for name in ("state.json", "state.backup.json"):
            (data / name).chmod(0o644)
        before = snapshot(data)

        # A folder that belongs to someone else is not used at all: whoever owns it could read or swap the files.
        session = self.start(data, user=UNPRIVILEGED)
        for reply in (session.call("load_state"), session.call("save_state", {"state": document(2)})):
            self.assert_one_sentence(reply, "belongs to another user")
        session.close()
        self.assertEqual(snapshot(data), before)

        # The user's own folder, but closed to writing: the history loads, saves are refused.
        os.chown(data, UNPRIVILEGED, UNPRIVILEGED)
        data.chmod(0o555)
        session = self.start(data, user=UNPRIVILEGED)
        self.assertEqual(session.call("load_state")["ok"], document(1))
        self.assert_one_sentence(session.call("save_state", {"state": document(2)}), "state.tmp",
                                 "Permission denied")
        session.close()
        self.assertEqual(snapshot(data), before)

        # Not even readable: the load says why instead of starting an empty history.
        (data / "state.json").chmod(0o600)
        session = self.start(data, user=UNPRIVILEGED)
        self.assert_one_sentence(session.call("load_state"), "state.json", "Permission denied")
        session.close()
        self.assertEqual(snapshot(data), before)

        # No right to create the folder.
        missing = data / "inner"
        session = self.start(missing, user=UNPRIVILEGED)
        self.assert_one_sentence(session.call("save_state", {"state": document(2)}), "Permission denied")
        session.close()
        self.assertFalse(missing.exists())
        self.assertEqual(snapshot(data), before)

    def test_a_damaged_or_unreadable_state_file_is_never_rewritten(self):
        data = self.folder / "data"
        data.mkdir()
        keyed = document(1)
        keyed["settings"]["models"] = {"openai": "sk-proj-0123456789abcdefghijklmnopqrstuv"}
        whole = compact(keyed)
        cases = [
            ("cut short", whole[: len(whole) // 2], "Saved history could not be read. It has been preserved."),
            ("trailing junk", whole + b"}", "Saved history could not be read. It has been preserved."),
            ("a newer version", whole.replace(b'"version":1', b'"version":2'),
             "This history version is not supported. The original file has been preserved."),
        ]
        for name, raw, sentence in cases:
            with self.subTest(name):
                (data / "state.json").write_bytes(raw)
                session = self.start(data)
                self.assertEqual(session.call("load_state"), {"id": 1, "error": sentence})
                session.close()
                self.assertEqual((data / "state.json").read_bytes(), raw)
                self.assertFalse((data / "state.tmp").exists())
        (data / "state.json").unlink()
        (data / "state.json").mkdir()
        session = self.start(data)
        self.assert_one_sentence(session.call("load_state"), "state.json")
        session.close()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
