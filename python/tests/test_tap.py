# SPDX-License-Identifier: MIT
"""vepaudio.Tap and vepaudio.AsyncTap against a private PipeWire server."""
import asyncio
import os
import tempfile
import time
import unittest
from unittest import mock

import server
import vepaudio

SECOND = server.RATE * vepaudio.FRAME_BYTES


def setUpModule():
    server.start()


def tearDownModule():
    server.stop()


class Tone(unittest.TestCase):
    """A 440 Hz tone played by a child of this process throughout."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vepaudio-py-tap.")
        cls.player = server.play(server.tone(os.path.join(cls.dir, "440.wav"), 440))

    @classmethod
    def tearDownClass(cls):
        server.finish(cls.player)
        server.remove(cls.dir)


class TapTest(Tone):
    def test_capture_reads_the_tone_and_leaving_ends_the_tool_with_0(self):
        before = time.monotonic()
        with vepaudio.Tap(0, binary=server.VEPAUDIO) as tap:
            self.assertEqual(tap.rate, 48000)
            self.assertTrue(before <= tap.started_at <= time.monotonic())
            heard = 0
            for _ in range(10):  # the player's stream may take a moment to link
                data = tap.read(SECOND // 2)
                self.assertEqual(len(data), SECOND // 2)
                heard = max(heard, server.peak(data))
                if heard > 5000:
                    break
            self.assertGreater(heard, 5000)
        self.assertEqual(tap.returncode, 0)

    def test_the_host_given_is_left_out(self):
        # The player is our child: leaving out this process leaves it out.
        with vepaudio.Tap(os.getpid(), binary=server.VEPAUDIO) as tap:
            data = tap.read(3 * SECOND)
        self.assertEqual(len(data), 3 * SECOND)
        self.assertEqual(server.peak(data), 0)
        self.assertEqual(tap.returncode, 0)

    def test_iteration_gives_whole_frames_as_they_come(self):
        with vepaudio.Tap(0, binary=server.VEPAUDIO) as tap:
            total = 0
            for chunk in tap:
                self.assertEqual(len(chunk) % vepaudio.FRAME_BYTES, 0)
                total += len(chunk)
                if total >= SECOND:
                    break
        self.assertGreaterEqual(total, SECOND)
        self.assertEqual(tap.returncode, 0)

    def test_an_exception_in_the_block_stops_the_tool_and_passes_through(self):
        with self.assertRaises(KeyError):
            with vepaudio.Tap(0, binary=server.VEPAUDIO) as tap:
                raise KeyError("host")
        self.assertEqual(tap.returncode, 0)


class TapErrorTest(unittest.TestCase):
    def test_failures_map_to_their_exceptions(self):
        folder = tempfile.mkdtemp(prefix="vepaudio-py-err.")
        self.addCleanup(server.remove, folder)
        no_server, empty = server.no_server_environment()
        self.addCleanup(server.remove, empty)
        cases = [
            ("no server", no_server, server.VEPAUDIO, vepaudio.SetupError, 2,
             "couldn't create the process tap (1937010544)"),
            ("wrong command", os.environ, server.usage_binary(folder), vepaudio.UsageError, 1,
             "usage: vepaudio tap PID | vepaudio micusers"),
        ]
        for name, env, binary, kind, status, message in cases:
            with self.subTest(name), mock.patch.dict(os.environ, env, clear=True):
                with self.assertRaises(kind) as caught:
                    with vepaudio.Tap(0, binary=binary):
                        self.fail("no ready line expected")
                self.assertEqual(caught.exception.status, status)
                self.assertEqual(caught.exception.message, message)
                with self.assertRaises(kind) as caught:
                    asyncio.run(_async_capture(binary, 1))
                self.assertEqual((caught.exception.status, caught.exception.message),
                                 (status, message))

    def test_a_missing_tool_is_an_os_error(self):
        with self.assertRaises(FileNotFoundError):
            with vepaudio.Tap(0, binary="/nonexistent/vepaudio"):
                pass
        with mock.patch.dict(os.environ, {"PATH": "/nonexistent"}):
            with self.assertRaises(FileNotFoundError):
                vepaudio.Tap(0)
            with self.assertRaises(FileNotFoundError):
                vepaudio.AsyncTap(0)

    def test_the_tool_is_found_on_path(self):
        folder = os.path.dirname(server.VEPAUDIO)
        with mock.patch.dict(os.environ, {"PATH": folder + os.pathsep + os.environ["PATH"]}):
            with vepaudio.Tap(0) as tap:
                self.assertEqual(len(tap.read(4800)), 4800)


async def _async_capture(binary, chunks):
    async with vepaudio.AsyncTap(0, binary=binary) as tap:
        rate, started_at = tap.rate, tap.started_at
        first = await tap.read(SECOND // 2)
        rest = []
        async for chunk in tap:
            rest.append(chunk)
            if len(rest) >= chunks:
                break
    return tap, rate, started_at, first, rest


class AsyncTapTest(Tone):
    def test_capture_reads_the_tone_and_leaving_ends_the_tool_with_0(self):
        before = time.monotonic()
        tap, rate, started_at, first, rest = asyncio.run(_async_capture(server.VEPAUDIO, 40))
        self.assertEqual(rate, 48000)
        self.assertTrue(before <= started_at <= time.monotonic())
        self.assertEqual(len(first), SECOND // 2)
        self.assertEqual(len(rest), 40)
        self.assertTrue(all(len(c) % vepaudio.FRAME_BYTES == 0 for c in rest))
        self.assertGreater(server.peak(first + b"".join(rest)), 5000)
        self.assertEqual(tap.returncode, 0)


if __name__ == "__main__":
    unittest.main()
