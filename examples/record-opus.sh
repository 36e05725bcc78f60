#!/bin/sh
# SPDX-License-Identifier: MIT
# Record what the machine plays to Opus, piping vepaudio into ffmpeg.
#
#   examples/record-opus.sh OUT.opus [SECONDS [PID]]
#
# SECONDS: stop after that long; without it (or with 0), record until the
# script gets SIGINT (Ctrl-C), SIGTERM or SIGHUP. PID: a process whose sound
# is left out (default 0: none but vepaudio's own). Set VEPAUDIO to the
# tool's path when it is not on PATH.
#
# Standard input is not read: the script holds the tool's standard input
# open itself and closes it to stop, so it records the same from a terminal,
# cron, systemd or CI, where standard input may be at its end from the
# start. Under systemd, give the unit KillMode=mixed, so that only the script
# gets SIGTERM and the file is closed properly.
#
# Exit status: 0 once the file is written; the tool's status when it fails
# (its failure line, "vepaudio: ...", is then on standard error; when it
# could not start capturing, OUT, which would hold no audio, is removed);
# 127 when vepaudio or ffmpeg is missing; else ffmpeg's status.
set -u
me=record-opus.sh
if [ $# -lt 1 ] || [ $# -gt 3 ]; then
  echo "usage: $me OUT.opus [SECONDS [PID]]" >&2
  exit 64
fi
out=$1
seconds=${2:-0}
pid=${3:-0}
tool=${VEPAUDIO:-vepaudio}
if ! command -v "$tool" >/dev/null 2>&1; then
  echo "$me: $tool not found; put vepaudio on PATH or set VEPAUDIO to its path" >&2
  exit 127
fi
if ! command -v ffmpeg >/dev/null 2>&1; then
  echo "$me: ffmpeg not found" >&2
  exit 127
fi

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
# The tool's standard input is a FIFO whose only writer is this shell's
# descriptor 5; closing it ends the capture with status 0. sh has no
# pipefail, so the tool's status reaches this shell through a file.
mkfifo "$work/input" || exit 1
exec 5<>"$work/input"
trap 'exec 5>&-' INT TERM HUP

# The stream has no header, so ffmpeg is told its format: s16le (16-bit
# signed little-endian), 48000 frames a second, 2 channels, from standard
# input. With SECONDS, ffmpeg exits once it has written that much;
# vepaudio's next write then fails and it ends with status 0. ffmpeg runs
# in a session of its own: it would take a Ctrl-C meant for the script
# itself and report it as a failure (255); so it only sees its input end.
(
  exec 5>&-
  {
    "$tool" tap "$pid" <"$work/input"
    echo $? >"$work/status"
  } | if [ "$seconds" = 0 ]; then
    setsid ffmpeg -nostdin -loglevel error -f s16le -ar 48000 -ac 2 -i - \
      -c:a libopus -b:a 128k -y "$out"
  else
    setsid ffmpeg -nostdin -loglevel error -f s16le -ar 48000 -ac 2 -i - \
      -t "$seconds" -c:a libopus -b:a 128k -y "$out"
  fi
) &
job=$!
# A trapped signal ends wait early: wait again until the pipe is done.
while :; do
  wait "$job"
  encoder=$?
  kill -0 "$job" 2>/dev/null || break
done

# Statuses 1 and 2 come before the first samples: the file holds nothing.
# No status at all: the tool's side was killed; what was written stays.
status=$(cat "$work/status" 2>/dev/null) || status=
case $status in
  0) exit "$encoder" ;;
  1 | 2) rm -f -- "$out" ;;
  "") exit 1 ;;
esac
exit "$status"
