#!/usr/bin/env bash
# A headless start against the same start of a build from before the gtk backend, in one run:
# each staged app is started headless RUNS times, alternating (a scratch HOME each), timed from
# the launch until its bridge answers `cmd_get_platform`, then quit. Prints both medians, the
# ratio, and whether the window toolkit was mapped into the headless process (it must not be:
# the gtk backend is a module loaded only when chosen).
#   bench/headless_start.sh build/release/app/bin/quillop /path/to/baseline/app/bin/quillop
set -euo pipefail
runs=${RUNS:-10}
current=$1
baseline=$2
now() { date +%s%N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# Prints the start's nanoseconds; sets `toolkit` to the mapped toolkit libraries' count.
start_once() {
  local exe=$1 home start pid elapsed
  home=$(mktemp -d)
  start=$(now)
  HOME="$home" QUILLOP_BACKEND=headless "$exe" >"$home/out.log" 2>&1 &
  pid=$!
  until HOME="$home" "$(dirname "$exe")/quillop-ipc" cmd_get_platform >/dev/null 2>&1; do sleep 0.002; done
  elapsed=$(( $(now) - start ))
  toolkit=$(grep -c -E 'libgtk-3|libwebkit2gtk' "/proc/$pid/maps" || true)
  HOME="$home" "$(dirname "$exe")/quillop-ipc" __shell.quit >/dev/null 2>&1 || true
  wait "$pid" || true
  rm -rf "$home"
  echo "$elapsed"
}

current_samples=()
baseline_samples=()
mapped=0
for _ in $(seq 1 "$runs"); do
  current_samples+=("$(start_once "$current")")
  baseline_samples+=("$(start_once "$baseline")")
done
home=$(mktemp -d)
HOME="$home" QUILLOP_BACKEND=headless "$current" >"$home/out.log" 2>&1 &
pid=$!
until HOME="$home" "$(dirname "$current")/quillop-ipc" cmd_get_platform >/dev/null 2>&1; do sleep 0.002; done
mapped=$(grep -c -E 'libgtk-3|libwebkit2gtk' "/proc/$pid/maps" || true)
HOME="$home" "$(dirname "$current")/quillop-ipc" __shell.quit >/dev/null 2>&1 || true
wait "$pid" || true
rm -rf "$home"

current_ns=$(printf '%s\n' "${current_samples[@]}" | median)
baseline_ns=$(printf '%s\n' "${baseline_samples[@]}" | median)
awk -v c="$current_ns" -v b="$baseline_ns" -v m="$mapped" -v n="$runs" 'BEGIN {
  printf "headless start: %.1f ms now, %.1f ms before the gtk backend (medians of %d, alternating)\n", c/1e6, b/1e6, n;
  printf "ratio %.3fx (limit 1.1x); toolkit mappings in the headless process: %d\n", c/b, m }'
