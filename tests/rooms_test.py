#!/usr/bin/env python3
"""The room check on small source trees made here: what it must find, and
what it must let through."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rooms.py")


def run_check(files):
    """rooms.py over a tree of `files` (name -> text): its status and lines."""
    with tempfile.TemporaryDirectory() as src:
        for name, text in files.items():
            path = os.path.join(src, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        done = subprocess.run([sys.executable, CHECK, src], capture_output=True, text=True, check=False)
        return done.returncode, done.stdout.splitlines()


class RoomCheck(unittest.TestCase):
    def test_allowed_includes_pass(self):
        # Down the order, within a room, beside the file, and system headers.
        status, lines = run_check({
            "main.cpp": '#include "options.h"\n#include "batch/batch.h"\n#include <cstdio>\n',
            "options.h": '#include "record/record.h"\n',
            "batch/batch.h": '#include "batch/run.h"\n#include "paths.h"\n',
            "batch/run.h": "",
            "record/record.h": '#include "import.h"\n#include <nlohmann/json.hpp>\n',
            "record/reader.cpp": '#include "record.h"\n#include "content/hash.h"\n',
            "import.h": "",
            "paths.h": "",
            "content/hash.h": "",
        })
        self.assertEqual(lines, [])
        self.assertEqual(status, 0)

    def test_higher_and_sibling_includes_and_their_circle(self):
        # A sibling pair including each other is a circle; an upward include
        # with the downward one back is another.
        status, lines = run_check({
            "record/record.h": '#include "report/report.h"\n',
            "report/report.h": '// the text report\n#include "record/record.h"\n',
            "cache/store.h": '#include "options.h"\n',
            "options.h": '#include "cache/store.h"\n',
        })
        self.assertEqual(status, 1)
        self.assertEqual(lines, [
            "cache/store.h:1: cache (level 6) includes options.h of top (level 10), a higher room",
            "record/record.h:1: record includes report/report.h of text report, its sibling",
            "report/report.h:2: text report includes record/record.h of record, its sibling",
            "rooms in a circle: cache, top; closed by cache -> top (cache/store.h:1)",
            "rooms in a circle: record, text report; closed by record -> text report (record/record.h:1); "
            "text report -> record (report/report.h:2)",
        ])

    def test_circle_through_three_rooms(self):
        # rules -> record (down), record -> preview (up), preview -> rules (up).
        status, lines = run_check({
            "rules/rules.h": '#include "record/record.h"\n',
            "record/record.h": "",
            "record/record.cpp": '#include "preview/preview.h"\n',
            "preview/preview.h": '#include "rules/rules.h"\n',
        })
        self.assertEqual(status, 1)
        self.assertEqual(lines[-1], "rooms in a circle: preview, record, rules; closed by preview -> rules "
                                    "(preview/preview.h:1); record -> preview (record/record.cpp:1)")
        self.assertEqual(len(lines), 3)

    def test_line_limit_and_unknown_room(self):
        status, lines = run_check({
            "paths.cpp": "x\n" * 500,
            "spill_sort.cpp": "x\n" * 501,
            "page/page.h": "x\n" * 600,
            "page/page.js": "x\n" * 600,  # the limit is the C++ sources'
            "newroom/thing.h": '#include "paths.h"\n',
        })
        self.assertEqual(status, 1)
        self.assertEqual(lines, [
            "newroom/thing.h: in no room",
            "page/page.h: 600 lines, over 500",
            "spill_sort.cpp: 501 lines, over 500",
        ])

    def test_include_outside_src_is_not_a_room(self):
        # A generated file's include of a name src/ does not hold is passed over.
        status, lines = run_check({"rules/rules.cpp": '#include "schema_generated.h"\n#include "../outside.h"\n'})
        self.assertEqual((status, lines), (0, []))

    def test_refuses_a_missing_folder(self):
        done = subprocess.run([sys.executable, CHECK, "/nonexistent-folder"], capture_output=True, text=True,
                              check=False)
        self.assertEqual(done.returncode, 2)
        self.assertIn("usage", done.stderr)


if __name__ == "__main__":
    unittest.main()
