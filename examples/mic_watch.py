#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Print when processes start and stop using a microphone.

    examples/mic_watch.py

Runs `vepaudio micusers` and compares each report with the one before.
Stop it with Ctrl-C; vepaudio then ends by itself, since this program was
its parent. Standard library only; set VEPAUDIO to the tool's path when it
is not on PATH.
"""
import json
import os
import subprocess
import sys
import time

VEPAUDIO = os.environ.get("VEPAUDIO", "vepaudio")


def describe(user):
    pid, bundle = user
    return "%s (pid %d)" % (bundle or "unknown program", pid)


def main():
    try:
        tool = subprocess.Popen([VEPAUDIO, "micusers"], stdout=subprocess.PIPE,
                                text=True)
    except OSError as error:
        print("cannot run %s: %s" % (VEPAUDIO, error), file=sys.stderr)
        return 1
    users = set()
    # One line every 2 seconds: a JSON array of {"pid": ..., "bundle": ...},
    # one object per process whose audio input is running.
    for line in tool.stdout:
        now = {(entry["pid"], entry["bundle"]) for entry in json.loads(line)}
        stamp = time.strftime("%H:%M:%S")
        for user in sorted(now - users):
            print(stamp, "started:", describe(user), flush=True)
        for user in sorted(users - now):
            print(stamp, "stopped:", describe(user), flush=True)
        users = now
    # The report never ends by itself while we are its parent.
    print("vepaudio ended with status %d" % tool.wait(), file=sys.stderr)
    return 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(0)
