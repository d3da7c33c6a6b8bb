#!/usr/bin/env bash
# CPU time of the program at rest, beside a bare WebKitGTK window on the same embedded page.
#   bench/idle.sh [seconds (300)] [build folder (build/bench)]
# States measured at the same time, each on its own virtual display and session bus, with
# private data, configuration, cache and runtime folders: signed out with the main window
# shown, signed out with the window hidden (--background), and the bare window. For each: the
# CPU time of the process tree (the program and its WebKit processes, utime + stime) as a
# percentage of one core, the wake-ups a second (schedstat) and the threads of the main process.
# WARMUP (default 20 s) passes before the measure starts. COMPARE=<another build of the
# program> measures its two states in the same run (a before and after). Configure the build folder with
#   cmake --preset bench && cmake --build --preset bench --target tuvik-kadrel-recette startup_bench
set -euo pipefail
seconds=${1:-300}
build=${2:-build/bench}
program="$build/Tuvik-Kadrel-Recette"
bench="$build/bench/startup_bench"
for f in "$program" "$bench"; do
  [[ -x $f ]] || { echo "missing $f: cmake --build $build --target tuvik-kadrel-recette startup_bench" >&2; exit 2; }
done
exec timeout --kill-after=30 $((${seconds%.*} + ${WARMUP:-20} + 120)) \
  python3 "$(dirname "$0")/at_rest.py" idle "$seconds" "${WARMUP:-20}" "$program" "$bench"
