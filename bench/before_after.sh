#!/bin/sh
# Runs one benchmark program of two builds in turn, `rounds` times each, so that the figures
# before and after a change come from one run on one machine.
# Usage: bench/before_after.sh BEFORE_PROGRAMS AFTER_PROGRAMS ROUNDS PROGRAM [ARGUMENTS...]
# (the two folders of built benchmark programs, say a tree of the base commit's and build/bench/programs)
set -eu
before=$1
after=$2
rounds=$3
program=$4
shift 4
round=1
while [ "$round" -le "$rounds" ]; do
  for side in before after; do
    if [ "$side" = before ]; then folder=$before; else folder=$after; fi
    echo "== $side, round $round: $program $*"
    "$folder/$program" "$@"
  done
  round=$((round + 1))
done
