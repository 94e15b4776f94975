#!/usr/bin/env python3
"""Kills the headless program with SIGKILL at random moments while it saves a growing history, many times over,
and checks after every kill that the files on disk hold a whole document: state.json the last answered save or
the one in flight, state.backup.json the one before it.

Usage: crash_test.py LUMEN_BINARY
Bounds: LUMEN_CRASH_KILLS (default 500) kills or LUMEN_CRASH_SECONDS (default 120) seconds, whichever comes first.
"""

import json
import os
import random
import shutil
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lumen_session import Session, document  # noqa: E402

BINARY = None


def pad_for(step):
    # Sizes vary from step to step (0.2 to 2.6 MB) so kills land in writes, flushes and renames alike.
    return 200_000 + (step % 7) * 400_000


def read_step(path):
    """The step of the document in `path` after checking it is exactly that document; None when absent."""
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except FileNotFoundError:
        return None
    value = json.loads(raw)  # raises on a torn file
    step = value["step"]
    if value != document(step, pad_for(step)):
        raise AssertionError(f"{path.name} holds a damaged document for step {step}")
    return step


class KillDuringSaves(unittest.TestCase):
    def test_every_kill_leaves_a_whole_state_file(self):
        max_kills = int(os.environ.get("LUMEN_CRASH_KILLS", "500"))
        max_seconds = float(os.environ.get("LUMEN_CRASH_SECONDS", "120"))
        seed = int(os.environ.get("LUMEN_CRASH_SEED", str(int(time.time()))))
        rng = random.Random(seed)
        folder = Path(tempfile.mkdtemp(prefix="lumen-crash-"))
        data = folder / "data"
        state_file, backup_file, temp_file = data / "state.json", data / "state.backup.json", data / "state.tmp"

        current = None  # the step state.json holds, as last checked
        kills = mid_save = unanswered_but_stored = answered_saves = 0
        # Each run lets a few saves through, then kills the program at a random moment inside the next one: the kill
        # is timed from the moment its request was written, within the time a save of that size has been taking
        # (seconds per byte, from the answered saves so far). So kills land in reading, writes, flushes and renames
        # by construction, however fast or busy the machine is.
        seconds_per_byte = []
        started = time.monotonic()
        try:
            while kills < max_kills and time.monotonic() - started < max_seconds:
                session = Session(BINARY, data)
                acked = sent = current
                reply = session.call("load_state")
                self.assertIsNotNone(reply, f"the program died before loading (seed {seed})")
                expected = None if current is None else document(current, pad_for(current))
                self.assertEqual(reply.get("ok"), expected, f"load_state answered another document (seed {seed})")
                victim = rng.randrange(0, 3)  # how many saves of this run are answered before the killed one
                saves_this_run = 0
                while True:
                    step = (sent or 0) + 1
                    size = pad_for(step)
                    call_id = session.send("save_state", {"state": document(step, size)})
                    if call_id is None:
                        break
                    sent = step
                    written = time.monotonic()
                    if saves_this_run == victim:
                        rate = sorted(seconds_per_byte)[len(seconds_per_byte) // 2] if seconds_per_byte else 2e-8
                        time.sleep(max(0.0, rng.uniform(0.0, rate * size) - (time.monotonic() - written)))
                        session.proc.kill()
                    reply = session.read()
                    if reply is None:
                        break
                    self.assertEqual(reply, {"id": call_id, "ok": None}, f"save failed (seed {seed})")
                    acked = step
                    answered_saves += 1
                    if saves_this_run != victim:
                        seconds_per_byte.append((time.monotonic() - written) / size)
                    saves_this_run += 1
                session.proc.wait()
                # The kill can land while a save's bytes are still queued in the pipe's buffer.
                session.close()
                kills += 1

                on_disk = read_step(state_file)
                self.assertIn(on_disk, {acked, sent}, f"kill {kills}: state.json is step {on_disk}, expected "
                                                      f"{acked} or {sent} (seed {seed})")
                backup = read_step(backup_file)
                if backup is not None:
                    self.assertIsNotNone(on_disk)
                    self.assertIn(backup, {on_disk - 1, on_disk},
                                  f"kill {kills}: backup is step {backup}, state {on_disk} (seed {seed})")
                if sent != acked and temp_file.exists():
                    mid_save += 1
                if on_disk is not None and on_disk != acked:
                    unanswered_but_stored += 1
                current = on_disk
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        print(f"crash test: {kills} kills in {time.monotonic() - started:.0f} s (seed {seed}); {answered_saves} "
              f"saves answered; {mid_save} kills left state.tmp behind (inside a save); "
              f"{unanswered_but_stored} stored a save whose answer never arrived; last step {current}")
        self.assertGreater(kills, 0)
        # A run in which no kill ever landed inside a save would prove nothing.
        self.assertGreater(mid_save, 0, "no kill landed inside a save")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
