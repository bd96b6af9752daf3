#!/usr/bin/env bash
# What linking the window toolkit costs a headless start, in one run. For each executable
# given it starts the staged app headless RUNS times (a scratch HOME each), times the launch
# until the bridge answers `cmd_get_platform`, and quits it; then it times the dynamic
# loader's share of the toolkit's libraries (a program that does nothing, linked with and
# without them) and prints the ratio of a start with them to a start without them.
#   bench/headless_start.sh build/release/app/bin/quillop
set -euo pipefail
runs=${RUNS:-10}
now() { date +%s%N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
printf 'int main(void) { return 0; }\n' >"$scratch/empty.c"
cc "$scratch/empty.c" -o "$scratch/plain"
cc "$scratch/empty.c" -o "$scratch/linked" -Wl,--no-as-needed $(pkg-config --libs gtk+-3.0 webkit2gtk-4.1 x11)
loader_cost() {
  local program=$1 start
  for _ in $(seq 1 50); do
    start=$(now); "$program"; echo $(( $(now) - start ))
  done | median
}
plain_ns=$(loader_cost "$scratch/plain")
linked_ns=$(loader_cost "$scratch/linked")
toolkit_ns=$(( linked_ns - plain_ns ))

for exe in "$@"; do
  ipc="$(dirname "$exe")/quillop-ipc"
  samples=()
  for _ in $(seq 1 "$runs"); do
    home=$(mktemp -d)
    start=$(now)
    HOME="$home" QUILLOP_BACKEND=headless "$exe" >"$home/out.log" 2>&1 &
    pid=$!
    until HOME="$home" "$ipc" cmd_get_platform >/dev/null 2>&1; do sleep 0.005; done
    samples+=($(( $(now) - start )))
    HOME="$home" "$ipc" __shell.quit >/dev/null 2>&1 || true
    wait "$pid" || true
    rm -rf "$home"
  done
  start_ns=$(printf '%s\n' "${samples[@]}" | median)
  awk -v s="$start_ns" -v t="$toolkit_ns" -v p="$plain_ns" -v l="$linked_ns" -v exe="$exe" 'BEGIN {
    printf "%s: headless start %.1f ms (median of %d); toolkit libraries load in %.1f ms (%.1f vs %.1f ms for an empty program)\n", exe, s/1e6, '"$runs"', t/1e6, l/1e6, p/1e6;
    printf "start with the toolkit linked / without it: %.3fx (limit 1.1x)\n", s/(s-t) }'
done
