#!/usr/bin/env bash
# The idle footprint of a staged app: starts each executable given (with a scratch HOME of
# its own), waits until its global sidecar's port file is there, lets it sit, then prints its
# resident memory and thread count, one line per executable, and ends it with SIGTERM.
#   bench/idle_footprint.sh build/release/app/bin/quillop [other/app/bin/quillop ...]
set -euo pipefail
settle=${SETTLE_SECONDS:-10}
for exe in "$@"; do
  home=$(mktemp -d)
  HOME="$home" "$exe" >"$home/out.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 200); do
    [[ -s "$home/.quillop/sidecar.port" ]] && break
    sleep 0.1
  done
  sleep "$settle"
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
  threads=$(awk '/^Threads/ {print $2}' "/proc/$pid/status")
  names=$(cat /proc/"$pid"/task/*/comm | sort | uniq -c | awk '{printf "%s×%s ", $2, $1}')
  printf '%s\trss_kib=%s\tthreads=%s\t%s\n' "$exe" "$rss" "$threads" "$names"
  kill -TERM "$pid"
  wait "$pid" || true
  rm -rf "$home"
done
