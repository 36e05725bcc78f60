# SPDX-License-Identifier: MIT
"""The tool's failures as exceptions, and finding the tool."""
import errno
import os
import shutil

PREFIX = "vepaudio: "


class Error(Exception):
    """The tool ended other than as asked.

    status is its exit status (negative: the signal that ended it; None: it
    did not answer in time), message its failure line without "vepaudio: ".
    """

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


class UsageError(Error):
    """Status 1: the tool did not take its command line."""


class SetupError(Error):
    """Status 2: the capture could not be set up, or failed once started."""


def error_for(status, stderr):
    """The exception for an exit status and what the tool wrote on stderr."""
    if isinstance(stderr, bytes):
        stderr = stderr.decode("utf-8", "replace")
    lines = [line for line in stderr.splitlines() if line.startswith(PREFIX)]
    message = lines[-1][len(PREFIX):] if lines else ""
    if status == 1:
        return UsageError(status, message)
    if status == 2:
        return SetupError(status, message)
    if not message:
        if status is not None and status < 0:
            message = "ended by signal %d" % -status
        else:
            message = "ended with status %s" % status
    return Error(status, message)


def find_tool(binary):
    """The tool's path: binary if given, else vepaudio on PATH."""
    if binary is not None:
        return os.fspath(binary)
    found = shutil.which("vepaudio")
    if found is None:
        raise FileNotFoundError(errno.ENOENT, "vepaudio is not on PATH (pass binary=)", "vepaudio")
    return found


def parse_ready(line):
    """The rate of a "ready N Hz" line, or None for any other line."""
    parts = line.split()
    if len(parts) == 3 and parts[0] == "ready" and parts[2] == "Hz" and parts[1].isdigit():
        return int(parts[1])
    return None
