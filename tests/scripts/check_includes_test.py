#!/usr/bin/env python3
"""scripts/check_includes.py on small source trees: what it allows, what it reports."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "check_includes.py")


def run(files):
    """Writes `files` (path under src/ -> text) and runs the checker on them."""
    with tempfile.TemporaryDirectory() as top:
        src = os.path.join(top, "src")
        for name, text in files.items():
            path = os.path.join(src, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        done = subprocess.run([sys.executable, SCRIPT, src], capture_output=True, text=True)
        return done.returncode, done.stdout.splitlines()


class CheckIncludesTest(unittest.TestCase):
    def test_includes_downwards_pass(self):
        code, lines = run({
            "base/result.h": "#pragma once\n#include <string>\n",
            "platform/platform.h": '#include "base/result.h"\n',
            "platform/win32/files.cpp": '#include <windows.h>\n#include "platform/platform.h"\n',
            "verify/md5.cpp": '#include "package/format.h"\n#include "md5.h"\n',
            "verify/md5.h": "#pragma once\n",
            "zip/reader.cpp": '#include "package/format.h"\n',
            "apply/apply.cpp": '#include "verify/md5.h"\n#include "zip/reader.h"\n',
            "run/run.cpp": '#include "apply/apply.h"\n',
            "app/main.cpp": '#include <windows.h>\n#include "run/run.h"\n',
            "build/builder.cpp": '#include "verify/md5.h"\n#include "zip/reader.h"\n',
            "cli/cli.cpp": '#include "build/builder.h"\n#include "run/run.h"\n',
        })
        self.assertEqual((code, lines), (0, []))

    def test_each_upward_or_sideways_include_is_reported_with_its_line(self):
        code, lines = run({
            "platform/posix/system.cpp": '#include <unistd.h>\n#include "package/embedded.h"\n',
            "verify/digest.cpp": '#include "zip/reader.h"\n',
            "zip/extract.cpp": '#include "base/path.h"\n#include "run/patch_run.h"\n',
            "apply/apply.cpp": '  #  include "cli/cli.h"\n',
            "build/builder.cpp": '#include "run/run.h"\n',
            "run/run.cpp": '#include "build/builder.h"\n',
            "app/main.cpp": '#include "cli/cli.h"\n',
            "package/loader.cpp": '#include <Windows.h>\n#include "missing.h"\n',
        })
        self.assertEqual(code, 1)
        self.assertEqual(lines[:-1], [
            'app/main.cpp:1: app includes "cli/cli.h" from cli, a room it may not depend on',
            'apply/apply.cpp:1: apply includes "cli/cli.h" from cli, a room it may not depend on',
            'build/builder.cpp:1: build includes "run/run.h" from run, a room it may not depend on',
            'package/loader.cpp:1: <Windows.h> outside src/platform/win32 and src/app',
            'package/loader.cpp:2: "missing.h" is not rooted at src/ (room/file.h)',
            'platform/posix/system.cpp:2: platform includes "package/embedded.h" from package,'
            ' a room it may not depend on',
            'run/run.cpp:1: run includes "build/builder.h" from build, a room it may not depend on',
            'verify/digest.cpp:1: verify includes "zip/reader.h" from zip, a room it may not'
            ' depend on',
            'zip/extract.cpp:2: zip includes "run/patch_run.h" from run, a room it may not'
            ' depend on',
        ])
        self.assertIn("9 violation", lines[-1])


if __name__ == "__main__":
    unittest.main()
