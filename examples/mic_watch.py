#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Print when processes start and stop using a microphone.

    examples/mic_watch.py

Reads vepaudio's microphone report through its Python package (python/ in
the source tree; `pip install ./python`) and compares each report with the
one before. Stop it with Ctrl-C. Set VEPAUDIO to the tool's path when it is
not on PATH.
"""
import os
import sys
import time

try:
    import vepaudio
except ImportError:  # run from the source tree, the package not installed
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
    import vepaudio


def describe(user):
    pid, bundle = user
    return "%s (pid %d)" % (bundle or "unknown program", pid)


def main():
    users = set()
    try:
        # One report every 2 seconds: (pid, bundle) for each process whose
        # audio input runs.
        for report in vepaudio.mic_users(binary=os.environ.get("VEPAUDIO")):
            now = set(report)
            stamp = time.strftime("%H:%M:%S")
            for user in sorted(now - users):
                print(stamp, "started:", describe(user), flush=True)
            for user in sorted(users - now):
                print(stamp, "stopped:", describe(user), flush=True)
            users = now
    except vepaudio.Error as error:
        print("vepaudio: " + error.message, file=sys.stderr)
    except OSError as error:
        print("cannot run vepaudio: %s" % error, file=sys.stderr)
    return 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(0)
