#!/bin/sh
# Record what the machine plays to FLAC, piping vepaudio into sox.
#
#   examples/record-flac.sh OUT.flac [SECONDS [PID]]
#
# SECONDS: stop after that long; without it, record until Ctrl-C or until
# standard input ends (Ctrl-D). PID: a process whose sound is left out
# (default 0: none but vepaudio's own). Set VEPAUDIO to the tool's path when
# it is not on PATH.
set -eu
out=$1
seconds=${2:-}
pid=${3:-0}

# The stream has no header, so sox is told its format: 16-bit signed
# little-endian integers, 2 channels, 48000 frames a second.
# With SECONDS, sox exits once it has written that much; vepaudio's next
# write then fails and it ends with status 0. The ready line and any failure
# line of vepaudio reach this script's standard error.
"${VEPAUDIO:-vepaudio}" tap "$pid" |
  sox -t raw -e signed-integer -b 16 -L -c 2 -r 48000 - "$out" ${seconds:+trim 0 "$seconds"}
