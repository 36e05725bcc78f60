# SPDX-License-Identifier: MIT
"""vepaudio tap PID for asyncio."""
import asyncio
import operator
import time

from ._errors import Error, error_for, find_tool, parse_ready
from ._tap import CHUNK_BYTES, READY_TIMEOUT, STOP_TIMEOUT, _Running


class AsyncTap(_Running):
    """Tap for asyncio: async with, await read(n), async for chunk in tap.

    The same stream, rate, started_at and errors as Tap.
    """

    def __init__(self, pid, binary=None):
        self._argv = [find_tool(binary), "tap", str(operator.index(pid))]
        self._process = None
        self._ended = False
        self._closed = False
        self.rate = None
        self.started_at = None

    async def __aenter__(self):
        self._process = await asyncio.create_subprocess_exec(
            *self._argv, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
            stderr=asyncio.subprocess.PIPE)
        try:
            line = await asyncio.wait_for(self._process.stderr.readline(), READY_TIMEOUT)
        except asyncio.TimeoutError:
            await self._kill()
            raise Error(None, "no ready line within %g s" % READY_TIMEOUT) from None
        except BaseException:
            await self._kill()
            raise
        self.started_at = time.monotonic()
        text = line.decode("utf-8", "replace")
        rate = parse_ready(text)
        if rate is None:
            self.started_at = None
            raise await self._failure(text)
        self.rate = rate
        return self

    async def __aexit__(self, kind, value, traceback):
        await self.close(quiet=kind is not None)
        return False

    async def read(self, n):
        """n bytes of the stream; fewer only where it ended."""
        try:
            return await self._process.stdout.readexactly(n)
        except asyncio.IncompleteReadError as short:
            await self._stream_ended()
            return short.partial

    def __aiter__(self):
        return self

    async def __anext__(self):
        data = await self._process.stdout.read(CHUNK_BYTES)
        if not data:
            await self._stream_ended()
            raise StopAsyncIteration
        return data

    async def close(self, quiet=False):
        """Stops the tool; raises its error if it failed (unless quiet)."""
        if self._process is None or self._closed:
            return
        self._closed = True
        process = self._process
        process.stdin.close()
        try:
            # The tool stops at the end of its input; what it wrote until
            # then is read and dropped, so that no write of its blocks.
            status = await asyncio.wait_for(self._drain_and_wait(), STOP_TIMEOUT)
        except asyncio.TimeoutError:
            await self._kill()
            if not quiet:
                raise Error(None, "did not stop within %g s" % STOP_TIMEOUT) from None
            return
        stderr = await process.stderr.read()
        if status != 0 and not self._ended and not quiet:
            self._ended = True
            raise error_for(status, stderr)

    async def _drain_and_wait(self):
        try:
            await self._process.stdin.wait_closed()
        except (BrokenPipeError, ConnectionResetError):
            pass
        while await self._process.stdout.read(CHUNK_BYTES):
            pass
        return await self._process.wait()

    async def _failure(self, line):
        try:
            status = await asyncio.wait_for(self._process.wait(), STOP_TIMEOUT)
        except asyncio.TimeoutError:
            await self._kill()
            return Error(None, line.strip() or "no ready line")
        rest = await self._process.stderr.read()
        self._ended = True
        self._closed = True
        return error_for(status, line + rest.decode("utf-8", "replace"))

    async def _stream_ended(self):
        try:
            status = await asyncio.wait_for(self._process.wait(), STOP_TIMEOUT)
        except asyncio.TimeoutError:
            return  # it closed its output but runs on: close() stops it
        stderr = await self._process.stderr.read()
        if status != 0 and not self._ended:
            self._ended = True
            raise error_for(status, stderr)

    async def _kill(self):
        self._ended = True
        self._closed = True
        if self._process.returncode is None:
            self._process.kill()
        await self._process.wait()
