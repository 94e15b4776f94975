#!/usr/bin/env python3
"""The layer check on small trees: each fault it exists for is found and named, and a tree in order passes."""

import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import layers  # noqa: E402


def run_on(files):
    """Runs the check on a tree made of `files` (path -> text); answers (exit status, printed lines)."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            status = layers.main(["layers.py", root])
        return status, out.getvalue().splitlines()


# A tree in order: each layer using the ones below, OS code its own OS, tests and bare includes anything.
IN_ORDER = {
    "common/json.h": "#pragma once\n",
    "platform/window.h": '#include "common/json.h"\n',
    "platform/linux/window.cpp": '#include "platform/window.h"\n#include <gtk/gtk.h>\n',
    "kernel/backend.h": '#include "platform/window.h"\n',
    "providers/generate.cpp": '#include "kernel/backend.h"\n',
    "native/capture.cpp": '#include "kernel/backend.h"\n',
    "native/linux/helper.cpp": '#include "platform/linux/window.cpp"\n',
    "features/island.cpp": '#include "providers/generate.cpp"\n#include "native/capture.cpp"\n',
    "hosts/common/commands.cpp": '#include "features/island.cpp"\n',
    "hosts/linux/host.cpp": '#include "hosts/common/commands.cpp"\n#include "platform/linux/window.cpp"\n',
    "hosts/main.cpp": '#include "hosts/common/commands.cpp"\n',
    "tests/island_test.cpp": '#include "hosts/main.cpp"\n#include "test_support.h"\n',
}


class LayerCheck(unittest.TestCase):
    def test_a_tree_in_order_passes(self):
        status, lines = run_on(IN_ORDER)
        self.assertEqual(status, 0, lines)
        self.assertEqual(len(lines), 1)
        self.assertIn("all in order", lines[0])

    def test_each_fault_is_found_and_says_what_is_allowed(self):
        cases = [
            # (what is added to the tree in order, words every fault line must hold)
            ({"providers/generate.cpp": '#include "features/island.cpp"\n'},
             ["providers/generate.cpp (areas) includes features/island.cpp (features)",
              "providers may include only: providers, common, platform, platform/fake, kernel"]),
            ({"native/capture.cpp": '#include "providers/generate.cpp"\n'},
             ["native/capture.cpp (areas) includes providers/generate.cpp (areas)"]),
            ({"kernel/backend.h": '#include "hosts/common/commands.cpp"\n'},
             ["kernel/backend.h (kernel) includes hosts/common/commands.cpp (host assembly)"]),
            ({"features/island.cpp": '#include "platform/linux/window.cpp"\n'},
             ["features/island.cpp (portable code) includes platform/linux/window.cpp, which is linux code"]),
            ({"platform/windows/tray.cpp": '#include "platform/linux/window.cpp"\n'},
             ["platform/windows/tray.cpp"]),
            ({"stray/thing.cpp": '#include "common/json.h"\n'},
             ["stray/thing.cpp is in no layer"]),
        ]
        for added, words in cases:
            with self.subTest(added=list(added)):
                status, lines = run_on({**IN_ORDER, **added})
                self.assertEqual(status, 1, lines)
                faults = [line for line in lines if "circle" not in line]
                self.assertTrue(faults, lines)
                for word in words:
                    self.assertTrue(any(word in line for line in faults), (word, lines))

    def test_an_include_circle_is_named_by_its_files(self):
        # Inside one folder every include is allowed by the layers; only the circle is a fault.
        status, lines = run_on({
            **IN_ORDER,
            "kernel/a.h": '#include "kernel/b.h"\n',
            "kernel/b.h": '#include "kernel/c.h"\n',
            "kernel/c.h": '#include "kernel/a.h"\n',
        })
        self.assertEqual(status, 1)
        self.assertEqual(lines, ["include circle: kernel/a.h -> kernel/b.h -> kernel/c.h -> kernel/a.h"])


if __name__ == "__main__":
    unittest.main()
