# SPDX-License-Identifier: MIT
"""vepaudio.mic_users against a private PipeWire server."""
import os
import subprocess
import tempfile
import time
import unittest

import server
import vepaudio


def setUpModule():
    server.start()


def tearDownModule():
    server.stop()


def children_named(name):
    """PIDs of this process's children whose command is name."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if comm == name and ppid == os.getpid():
            found.append(int(entry))
    return found


class MicUsersTest(unittest.TestCase):
    def test_reports_a_recorder_until_it_stops_and_closing_ends_the_tool(self):
        folder = tempfile.mkdtemp(prefix="vepaudio-py-mic.")
        self.addCleanup(server.remove, folder)
        reports = vepaudio.mic_users(binary=server.VEPAUDIO)
        self.assertEqual(next(reports), [])
        tools = children_named("vepaudio")
        self.assertEqual(len(tools), 1)

        recorder = subprocess.Popen(["pw-record", "--target", "test-mic",
                                     os.path.join(folder, "mic.wav")],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(server.finish, recorder)
        seen = None
        deadline = time.monotonic() + 15
        for users in reports:
            self.assertTrue(all(isinstance(p, int) and isinstance(b, str) for p, b in users))
            seen = [u for u in users if u[0] == recorder.pid]
            if seen or time.monotonic() > deadline:
                break
        self.assertEqual(len(seen), 1, "the recorder never showed")

        server.finish(recorder)
        for users in reports:
            if recorder.pid not in [p for p, _ in users] or time.monotonic() > deadline:
                break
        self.assertNotIn(recorder.pid, [p for p, _ in users])

        reports.close()
        self.assertTrue(server.wait_for(lambda: not children_named("vepaudio"), 5))

    def test_a_tool_that_fails_raises_its_error(self):
        folder = tempfile.mkdtemp(prefix="vepaudio-py-mic.")
        self.addCleanup(server.remove, folder)
        with self.assertRaises(vepaudio.UsageError) as caught:
            next(vepaudio.mic_users(binary=server.usage_binary(folder)))
        self.assertEqual(caught.exception.status, 1)
        self.assertEqual(caught.exception.message, "usage: vepaudio tap PID | vepaudio micusers")


if __name__ == "__main__":
    unittest.main()
