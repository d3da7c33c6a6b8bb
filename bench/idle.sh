#!/usr/bin/env bash
# CPU time of the program at rest, beside a bare WebKitGTK window on the same embedded page.
#   bench/idle.sh [seconds (300)] [build folder (build/bench)] [signed-in build folder (build/bench-e2e)]
# States measured at the same time, each on its own virtual display and session bus, with
# private data, configuration, cache and runtime folders: signed out with the main window
# shown, signed out with the window hidden (--background), signed in (no remote session) with
# the window shown and hidden, and the bare window. For each: the CPU time of the process tree
# (the program and its WebKit processes, utime + stime) as a percentage of one core, the
# wake-ups a second (schedstat) and the threads of the main process.
# WARMUP (default 20 s) passes before the measure starts. COMPARE=<another build of the
# program> measures its two signed-out states in the same run (a before and after), and
# COMPARE_SIGNED_IN=<another signed-in build of the program> its two signed-in states.
# The signed-in states use the optimised test-configured build and its scenario back end on
# port 18443 (not free while the end-to-end tests run); without that build they are left out.
# Configure the build folders with
#   cmake --preset bench && cmake --build --preset bench --target tuvik-kadrel-recette startup_bench
#   cmake --preset bench-e2e && cmake --build --preset bench-e2e
set -euo pipefail
seconds=${1:-300}
build=${2:-build/bench}
signed_build=${3:-build/bench-e2e}
program="$build/Tuvik-Kadrel-Recette"
bench="$build/bench/startup_bench"
for f in "$program" "$bench" "$build/bench/bench_tray_host"; do
  [[ -x $f ]] || { echo "missing $f: cmake --build $build --target tuvik-kadrel-recette startup_bench bench_tray_host" >&2; exit 2; }
done
signed_in=("$signed_build/Tuvik-Kadrel-Recette" "$signed_build/tests/e2e/kadrel_e2e_backend")
for f in "${signed_in[@]}"; do
  if [[ ! -x $f ]]; then
    echo "missing $f: signed-in states left out (cmake --preset bench-e2e && cmake --build --preset bench-e2e)" >&2
    signed_in=()
    break
  fi
done
if ((${#signed_in[@]})) && ! { command -v node && command -v WebKitWebDriver; } >/dev/null; then
  echo "no node or WebKitWebDriver (webkit2gtk-driver): signed-in states left out" >&2
  signed_in=()
fi
# One bounded sign-in for each signed-in state before the measure.
sign_ins=$(( ${#signed_in[@]} ? (${COMPARE_SIGNED_IN:+2}+2) : 0 ))
exec timeout --kill-after=30 $((${seconds%.*} + ${WARMUP:-20} + 120 + 110 * sign_ins)) \
  python3 "$(dirname "$0")/at_rest.py" idle "$seconds" "${WARMUP:-20}" "$program" "$bench" "${signed_in[@]}"
