#!/usr/bin/env bash
# Start-up of the shell against a bare WebKitGTK window on the same embedded page, in one run,
# and the median round trip of a synchronous command through the real bridge.
#   bench/startup.sh [build folder]   (default build/bench; configure it with -DKADREL_BUILD_BENCH=ON)
# Without a display it runs on a virtual one. Prints medians over RUNS starts (default 9).
set -euo pipefail
build=${1:-build/bench}
bench="$build/bench/startup_bench"
runs=${RUNS:-9}
[[ -x $bench ]] || { echo "missing $bench: cmake --build $build --target startup_bench" >&2; exit 2; }

measure() {
  python3 - "$bench" "$runs" <<'PY'
import os, statistics, subprocess, sys, time
bench, runs = sys.argv[1], int(sys.argv[2])
env = dict(os.environ, NO_AT_BRIDGE="1")
def start(mode):
    t0 = time.clock_gettime(time.CLOCK_MONOTONIC)
    out = subprocess.run([bench, mode], capture_output=True, text=True, timeout=60, env=env).stdout.split()
    return (float(out[-1]) - t0) * 1000
app, bare = [], []
for _ in range(runs):            # interleaved, so both see the same machine load
    bare.append(start("bare"))
    app.append(start("app"))
rt = subprocess.run([bench, "roundtrip"], capture_output=True, text=True, timeout=120, env=env).stdout.split()
ma, mb = statistics.median(app), statistics.median(bare)
print(f"start to first command, shell : median {ma:.0f} ms over {runs} runs")
print(f"start to first command, bare  : median {mb:.0f} ms over {runs} runs")
print(f"ratio shell / bare            : {ma / mb:.2f}")
print(f"sync round trip (kadrel_build_info, 500 calls): mean {float(rt[-2]) / 1000:.3f} ms, "
      f"median {float(rt[-1]) / 1000:.3f} ms (page clock in whole ms)")
PY
}

if [[ -z "${DISPLAY:-}" ]]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$0" "$build"
fi
measure
