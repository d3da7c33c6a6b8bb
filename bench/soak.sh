#!/usr/bin/env bash
# Resident memory of the program at rest over a long run, beside a bare WebKitGTK window on the
# same embedded page (both started at the same time, each on its own virtual display and
# session bus, with private folders).
#   bench/soak.sh [seconds (3600)] [warm-up seconds (600)] [build folder (build/bench)]
# Every INTERVAL seconds (default 30) it prints, from smaps_rollup, the private memory (USS) of
# each process of every tree and the tree's PSS; at the end, the least-squares slope of the
# private memory in MB an hour after the warm-up, per process and in all, and the final memory
# of the program against the bare window's. The slope is taken on private memory because
# other processes sharing the same libraries move PSS up and down.
# COMPARE=<another build of the program> adds its shown window to the same run.
set -euo pipefail
seconds=${1:-3600}
warmup=${2:-600}
build=${3:-build/bench}
program="$build/Tuvik-Kadrel-Recette"
bench="$build/bench/startup_bench"
for f in "$program" "$bench" "$build/bench/bench_tray_host"; do
  [[ -x $f ]] || { echo "missing $f: cmake --build $build --target tuvik-kadrel-recette startup_bench bench_tray_host" >&2; exit 2; }
done
exec timeout --kill-after=30 $((${seconds%.*} + 180)) \
  python3 "$(dirname "$0")/at_rest.py" soak "$seconds" "$warmup" "$program" "$bench"
