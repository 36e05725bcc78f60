# SPDX-License-Identifier: MIT
"""vepaudio tap PID, as a context manager."""
import operator
import os
import select
import subprocess
import time

from ._errors import Error, error_for, find_tool, parse_ready

# The tool bounds its own set-up to 10 s; this only guards against a tool
# that never answers.
READY_TIMEOUT = 15.0
STOP_TIMEOUT = 10.0
CHUNK_BYTES = 64 * 1024


class _Running:
    """The tool's process as both kinds of tap show it (in _process)."""

    @property
    def pid(self):
        """The tool's own process id."""
        return self._process.pid if self._process else None

    @property
    def returncode(self):
        """The tool's exit status once it has ended, else None."""
        return self._process.returncode if self._process else None


class Tap(_Running):
    """Captures everything the machine plays except process pid's sound.

    Entering starts the tool and waits for its ready line: rate is the
    line's N (the audio server's own rate), started_at the time.monotonic()
    at which it was read, the moment of the stream's first frame. read(n)
    and iterating give the samples: 16-bit signed little-endian, 2 channels,
    48000 frames a second. Leaving ends the tool by closing its standard
    input, which it answers with status 0. A tool that fails raises
    SetupError (or Error) from entering, read or iteration, or from leaving
    when nothing read it.
    """

    def __init__(self, pid, binary=None):
        self._argv = [find_tool(binary), "tap", str(operator.index(pid))]
        self._process = None
        self._ended = False
        self.rate = None
        self.started_at = None

    def __enter__(self):
        self._process = subprocess.Popen(self._argv, stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         bufsize=0)
        try:
            line = self._ready_line()
        except BaseException:
            self._kill()
            raise
        started_at = time.monotonic()
        rate = parse_ready(line)
        if rate is None:
            raise self._failure(line)
        self.rate = rate
        self.started_at = started_at
        return self

    def __exit__(self, kind, value, traceback):
        self.close(quiet=kind is not None)
        return False

    def read(self, n):
        """n bytes of the stream; fewer only where it ended."""
        fd = self._process.stdout.fileno()
        parts = []
        left = n
        while left > 0:
            data = os.read(fd, left)
            if not data:
                self._stream_ended()
                break
            parts.append(data)
            left -= len(data)
        return b"".join(parts)

    def __iter__(self):
        """The stream in chunks as the tool writes them, until it ends."""
        fd = self._process.stdout.fileno()
        while True:
            data = os.read(fd, CHUNK_BYTES)
            if not data:
                self._stream_ended()
                return
            yield data

    def close(self, quiet=False):
        """Stops the tool; raises its error if it failed (unless quiet)."""
        process = self._process
        if process is None or process.stdin.closed:
            return
        for pipe in (process.stdin, process.stdout):
            try:
                pipe.close()
            except OSError:
                pass
        try:
            status = process.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self._kill()
            if not quiet:
                raise Error(None, "did not stop within %g s" % STOP_TIMEOUT) from None
            return
        stderr = process.stderr.read()
        process.stderr.close()
        if status != 0 and not self._ended and not quiet:
            self._ended = True
            raise error_for(status, stderr)

    def _ready_line(self):
        # Byte by byte, so that nothing after the line is taken from the
        # pipe; with a deadline, so that a tool that hangs is not waited for.
        fd = self._process.stderr.fileno()
        line = b""
        deadline = time.monotonic() + READY_TIMEOUT
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise Error(None, "no ready line within %g s" % READY_TIMEOUT)
            byte = os.read(fd, 1)
            if not byte:
                break
            line += byte
        return line.decode("utf-8", "replace")

    def _failure(self, line):
        """The error of a tool that wrote line instead of its ready line."""
        process = self._process
        try:
            status = process.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self._kill()
            return Error(None, line.strip() or "no ready line")
        rest = process.stderr.read()
        self._ended = True
        self._close_pipes()
        return error_for(status, line + rest.decode("utf-8", "replace"))

    def _stream_ended(self):
        # The samples ended without our asking: a removed capture ends the
        # tool with status 0; anything else is its failure.
        process = self._process
        try:
            status = process.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            return  # it closed its output but runs on: close() stops it
        stderr = process.stderr.read()
        if status != 0 and not self._ended:
            self._ended = True
            raise error_for(status, stderr)

    def _close_pipes(self):
        for pipe in (self._process.stdin, self._process.stdout, self._process.stderr):
            try:
                pipe.close()
            except OSError:
                pass

    def _kill(self):
        self._process.kill()
        self._process.wait()
        self._ended = True
        self._close_pipes()
