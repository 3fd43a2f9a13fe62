#!/usr/bin/env python3
"""Checks that the rooms under src/ include each other in one direction only.

    base <- platform <- package <- verify, zip <- apply <- run <- app, cli
    build (the package builder) <- cli

A room may include itself and the rooms below it: verify and zip stand side by side and do
not include each other, apply and everything above may include both, build may include
everything up to verify and zip, and only cli includes build. Project headers are included
rooted at src/ ("room/file.h"); a bare "file.h" is read as a file beside the including one.
The system's Windows headers appear only in src/platform/win32 and src/app.

Prints one line per violation and exits 1 when there is any, 0 otherwise.

Usage: check_includes.py [SRC]   (default: the src/ folder beside this script's folder)
"""

import os
import re
import sys

# Each room and the rooms it may include besides itself.
BELOW = {
    "base": set(),
    "platform": {"base"},
    "package": {"base", "platform"},
    "verify": {"base", "platform", "package"},
    "zip": {"base", "platform", "package"},
    "apply": {"base", "platform", "package", "verify", "zip"},
    "run": {"base", "platform", "package", "verify", "zip", "apply"},
    "app": {"base", "platform", "package", "verify", "zip", "apply", "run"},
    "cli": {"base", "platform", "package", "verify", "zip", "apply", "run", "build"},
    "build": {"base", "platform", "package", "verify", "zip"},
}

# Folders (relative to src/) where the Windows system headers may appear.
WINDOWS_FOLDERS = ("platform/win32/", "app/")
# The Windows system headers: <windows.h> and the ones that only make sense with it.
WINDOWS_HEADERS = {
    "windows.h", "winbase.h", "windef.h", "winnt.h", "winuser.h", "wingdi.h", "winreg.h",
    "winerror.h", "winresrc.h", "objbase.h", "shlobj.h", "shellapi.h", "shlwapi.h",
    "commctrl.h", "commdlg.h", "tlhelp32.h", "winioctl.h", "aclapi.h",
}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCES = (".h", ".hpp", ".cpp", ".cc", ".c")


def check_file(src, path):
    """Violations in one file, as text lines."""
    relative = os.path.relpath(path, src).replace(os.sep, "/")
    room = relative.split("/", 1)[0]
    problems = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            kind, name = match.groups()
            where = "%s:%d" % (relative, number)
            if kind == "<":
                if (name.lower() in WINDOWS_HEADERS and
                        not relative.startswith(WINDOWS_FOLDERS)):
                    problems.append("%s: <%s> outside src/platform/win32 and src/app"
                                    % (where, name))
                continue
            target = name.split("/", 1)[0] if "/" in name else None
            if target not in BELOW:
                # A header beside the including file: the same room.
                if os.path.exists(os.path.join(os.path.dirname(path), name)):
                    continue
                problems.append('%s: "%s" is not rooted at src/ (room/file.h)' % (where, name))
                continue
            if target == room or target in BELOW.get(room, set()):
                continue
            problems.append('%s: %s includes "%s" from %s, a room it may not depend on'
                            % (where, room, name, target))
    if room not in BELOW:
        problems.append("%s: %s is not a known room" % (relative, room))
    return problems


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    src = argv[1] if len(argv) > 1 else os.path.join(here, "..", "src")
    src = os.path.normpath(src)
    if not os.path.isdir(src):
        print("check_includes: no such folder: %s" % src, file=sys.stderr)
        return 2
    problems = []
    for folder, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCES):
                problems += check_file(src, os.path.join(folder, name))
    for p in problems:
        print(p)
    if problems:
        print("check_includes: %d violation(s) of the include direction" % len(problems))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
