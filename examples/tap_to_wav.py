#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Record what the machine plays, except this program's own sound, to a WAV.

    examples/tap_to_wav.py OUT.wav [SECONDS]

This is how a host runs vepaudio: start `vepaudio tap <own PID>` with pipes
on all three standard streams, wait for the ready line, read the samples,
and stop it by closing its standard input. Standard library only; set
VEPAUDIO to the tool's path when it is not on PATH.
"""
import os
import select
import subprocess
import sys
import time
import wave

VEPAUDIO = os.environ.get("VEPAUDIO", "vepaudio")

# The stream's format is fixed: 16-bit signed little-endian samples, 2
# channels interleaved, 48000 frames a second, whatever the server's rate.
RATE = 48000
CHANNELS = 2
SAMPLE_BYTES = 2
FRAME_BYTES = CHANNELS * SAMPLE_BYTES

READY_TIMEOUT = 10.0  # seconds; setting up takes well under one


def wait_until_ready(tool):
    """Return the ready line, or None with the failure line (if any) printed.

    Standard error carries just one line: "ready N Hz" before the first
    samples (N is the server's own rate), or "vepaudio: ..." before the tool
    exits. Read it byte by byte so that no sample is waited for.
    """
    line = b""
    deadline = time.monotonic() + READY_TIMEOUT
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([tool.stderr], [], [], left)[0]:
            print("no ready line within %g s" % READY_TIMEOUT, file=sys.stderr)
            return None
        byte = os.read(tool.stderr.fileno(), 1)
        if not byte:  # the tool exited without a ready line
            break
        line += byte
    text = line.decode(errors="replace").strip()
    if not text.startswith("ready "):
        print(text or "vepaudio exited without a word", file=sys.stderr)
        return None
    return text


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: tap_to_wav.py OUT.wav [SECONDS]")
    path = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) == 3 else 5.0

    # Our own PID: whatever this program plays stays out of the recording.
    try:
        tool = subprocess.Popen([VEPAUDIO, "tap", str(os.getpid())],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
    except OSError as error:
        print("cannot run %s: %s" % (VEPAUDIO, error), file=sys.stderr)
        return 1
    ready = wait_until_ready(tool)
    if ready is None:
        tool.kill()
        tool.wait()
        return 1
    print(ready, file=sys.stderr)

    with wave.open(path, "wb") as out:
        out.setnchannels(CHANNELS)
        out.setsampwidth(SAMPLE_BYTES)
        out.setframerate(RATE)
        # The samples start right after the ready line; read whole frames.
        wanted = int(seconds * RATE) * FRAME_BYTES
        while wanted > 0:
            chunk = tool.stdout.read(min(wanted, 64 * 1024))
            if not chunk:
                break
            out.writeframes(chunk)
            wanted -= len(chunk)

    # communicate() closes the tool's standard input, which is the stop that
    # is clean at any moment, then drops what the tool wrote after our last
    # read and waits for it to exit.
    try:
        tool.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        tool.kill()
        tool.wait()
        print("vepaudio did not stop within 10 s", file=sys.stderr)
        return 1
    if tool.returncode != 0:
        print("vepaudio ended with status %d" % tool.returncode, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
