#!/bin/sh
# Record what the machine plays to Opus, piping vepaudio into ffmpeg.
#
#   examples/record-opus.sh OUT.opus [SECONDS [PID]]
#
# SECONDS: stop after that long; without it, record until Ctrl-C or until
# standard input ends (Ctrl-D). PID: a process whose sound is left out
# (default 0: none but vepaudio's own). Set VEPAUDIO to the tool's path when
# it is not on PATH.
set -eu
out=$1
seconds=${2:-}
pid=${3:-0}

# The stream has no header, so ffmpeg is told its format: s16le (16-bit
# signed little-endian), 48000 frames a second, 2 channels, from standard
# input. With SECONDS, ffmpeg exits once it has written that much;
# vepaudio's next write then fails and it ends with status 0.
"${VEPAUDIO:-vepaudio}" tap "$pid" |
  ffmpeg -loglevel error -f s16le -ar 48000 -ac 2 -i - \
    ${seconds:+-t "$seconds"} -c:a libopus -b:a 128k -y "$out"
