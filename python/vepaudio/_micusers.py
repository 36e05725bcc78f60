# SPDX-License-Identifier: MIT
"""vepaudio micusers, as a generator."""
import json
import subprocess

from ._errors import error_for, find_tool


def mic_users(binary=None):
    """Yields each report: a list of (pid, bundle), one a process whose
    microphone input runs, every 2 seconds.

    The tool runs for as long as the generator does; closing it (or leaving
    the loop and dropping it) stops the tool. A tool that ends by itself
    raises its Error.
    """
    process = subprocess.Popen([find_tool(binary), "micusers"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        for line in process.stdout:
            yield [(entry["pid"], entry["bundle"]) for entry in json.loads(line)]
        status = process.wait()
        stderr = process.stderr.read()
        if status != 0:
            raise error_for(status, stderr)
    finally:
        if process.poll() is None:
            process.terminate()
            process.wait()
        process.stdout.close()
        process.stderr.close()
