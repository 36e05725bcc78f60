# SPDX-License-Identifier: MIT
"""A private headless PipeWire for the package's tests, and what they play.

VEPAUDIO names the built tool, PW_HEADLESS tools/pw-headless. The server's
environment goes into os.environ, so every process the tests start (the
tool included) talks to it.
"""
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import wave

VEPAUDIO = os.environ.get("VEPAUDIO", "")
PW_HEADLESS = os.environ.get("PW_HEADLESS", "")
RATE = 48000

_dir = None


def start():
    """Starts the server (once per test module)."""
    global _dir
    if not VEPAUDIO or not PW_HEADLESS:
        sys.exit("set VEPAUDIO to the tool and PW_HEADLESS to tools/pw-headless")
    _dir = tempfile.mkdtemp(prefix="vepaudio-py.")
    out = subprocess.run([PW_HEADLESS, "start", _dir, "--owner", str(os.getpid())],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
    if out.returncode != 0:
        raise RuntimeError("pw-headless start: " + out.stderr)
    for line in out.stdout.splitlines():
        name, _, value = line.partition("=")
        os.environ[name] = value


def stop():
    if _dir:
        subprocess.run([PW_HEADLESS, "stop", _dir], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)


def tone(path, hz, seconds=30.0, level=0.3):
    """A stereo 16-bit WAV of a sine at hz."""
    frames = int(seconds * RATE)
    period = bytearray()
    for i in range(RATE):
        sample = int(level * 32767 * math.sin(2 * math.pi * hz * i / RATE))
        period += struct.pack("<hh", sample, sample)
    with wave.open(path, "wb") as out:
        out.setnchannels(2)
        out.setsampwidth(2)
        out.setframerate(RATE)
        for start in range(0, frames, RATE):
            out.writeframes(bytes(period[:4 * min(RATE, frames - start)]))
    return path


def play(path):
    """pw-play of path into the test speaker, as a child of this process;
    returns once it plays there."""
    player = subprocess.Popen(["pw-play", "--target", "test-speaker", path],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def linked():
        links = subprocess.run(["pw-link", "-l"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True, timeout=10).stdout
        return "|-> test-speaker:playback_FL" in links
    if not wait_for(linked, 10):
        finish(player)
        raise RuntimeError("pw-play never reached test-speaker")
    return player


def finish(process):
    if process.poll() is None:
        process.terminate()
    process.wait(10)


def peak(data):
    """The largest sample's magnitude in s16le data."""
    count = len(data) // 2
    if count == 0:
        return 0
    return max(abs(v) for v in struct.unpack("<%dh" % count, data[:2 * count]))


def usage_binary(directory):
    """A tool that gets a command it does not take."""
    path = os.path.join(directory, "wrong-command")
    with open(path, "w") as f:
        f.write('#!/bin/sh\nexec "%s" record "$@"\n' % VEPAUDIO)
    os.chmod(path, 0o755)
    return path


def no_server_environment():
    """os.environ pointing at a runtime folder where no server runs."""
    empty = tempfile.mkdtemp(prefix="vepaudio-py-none.")
    env = dict(os.environ)
    env["XDG_RUNTIME_DIR"] = env["PIPEWIRE_RUNTIME_DIR"] = empty
    return env, empty


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def remove(path):
    shutil.rmtree(path, ignore_errors=True)
