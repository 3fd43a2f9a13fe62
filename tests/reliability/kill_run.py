#!/usr/bin/env python3
"""Runs a command and kills it with SIGKILL N microseconds after its start.

    kill_run.py --after-us N [--open-files FILE] -- COMMAND...

The command is stopped (SIGSTOP) first, the files it holds open are written to FILE, one
path a line, and then it is killed: FILE tells what the command was doing at the moment
it died. Exit code 0 when the command was killed, 3 when it had finished before.
"""

import argparse
import os
import signal
import subprocess
import sys
import time

def open_files(pid):
    paths = []
    folder = f"/proc/{pid}/fd"
    try:
        fds = os.listdir(folder)
    except OSError:
        return paths
    for fd in fds:
        try:
            paths.append(os.readlink(os.path.join(folder, fd)))
        except OSError:
            pass
    return paths


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--after-us", type=int, required=True)
    parser.add_argument("--open-files")
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()

    start = time.monotonic()
    child = subprocess.Popen(args.command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    remaining = args.after_us / 1e6 - (time.monotonic() - start)
    if remaining > 0:
        try:
            child.wait(timeout=remaining)
        except subprocess.TimeoutExpired:
            pass
    if child.poll() is not None:
        return 3
    child.send_signal(signal.SIGSTOP)
    held = open_files(child.pid)
    child.kill()
    child.wait()
    if args.open_files:
        with open(args.open_files, "w") as f:
            f.writelines(p + "\n" for p in held)
    # It may have ended on its own between the last look and the signals.
    return 0 if child.returncode == -signal.SIGKILL else 3


if __name__ == "__main__":
    sys.exit(main())
