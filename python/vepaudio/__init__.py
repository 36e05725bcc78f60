# SPDX-License-Identifier: MIT
"""Run the vepaudio tool from a Python host.

    with vepaudio.Tap(os.getpid()) as tap:     # all the machine plays but us
        print(tap.rate, tap.started_at)
        for chunk in tap:                      # s16le stereo, 48000 frames/s
            ...

    for users in vepaudio.mic_users():         # every 2 s: [(pid, bundle)]
        ...

The tool is found on PATH, or given as binary=.
"""
from ._errors import Error, SetupError, UsageError
from ._tap import Tap
from ._async_tap import AsyncTap
from ._micusers import mic_users

__all__ = ["Tap", "AsyncTap", "mic_users", "Error", "SetupError", "UsageError",
           "SAMPLE_RATE", "CHANNELS", "FRAME_BYTES"]

# The stream's format, whatever the audio server's own rate.
SAMPLE_RATE = 48000
CHANNELS = 2
FRAME_BYTES = 4


def _version():
    try:
        from importlib.metadata import PackageNotFoundError, version
    except ImportError:
        return "unknown"
    try:
        return version("vepaudio")
    except PackageNotFoundError:
        return "unknown"


__version__ = _version()
