#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Record what the machine plays, except this program's own sound, to a WAV.

    examples/tap_to_wav.py OUT.wav [SECONDS]

A host of vepaudio through its Python package (python/ in the source tree;
`pip install ./python`): vepaudio.Tap starts `vepaudio tap <own PID>`,
waits for its ready line, and stops it when the block is left. Set VEPAUDIO
to the tool's path when it is not on PATH.
"""
import os
import sys
import wave

try:
    import vepaudio
except ImportError:  # run from the source tree, the package not installed
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
    import vepaudio


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: tap_to_wav.py OUT.wav [SECONDS]")
    path = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) == 3 else 5.0

    try:
        # Our own PID: whatever this program plays stays out of the recording.
        with vepaudio.Tap(os.getpid(), binary=os.environ.get("VEPAUDIO")) as tap:
            print("ready %d Hz" % tap.rate, file=sys.stderr)
            with wave.open(path, "wb") as out:
                out.setnchannels(vepaudio.CHANNELS)
                out.setsampwidth(vepaudio.FRAME_BYTES // vepaudio.CHANNELS)
                out.setframerate(vepaudio.SAMPLE_RATE)
                # Whole frames, from the first one on.
                wanted = int(seconds * vepaudio.SAMPLE_RATE) * vepaudio.FRAME_BYTES
                while wanted > 0:
                    chunk = tap.read(min(wanted, 64 * 1024))
                    if not chunk:
                        break
                    out.writeframes(chunk)
                    wanted -= len(chunk)
    except vepaudio.Error as error:
        print("vepaudio: " + error.message, file=sys.stderr)
        return 1
    except OSError as error:
        print("cannot run vepaudio: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
