#!/usr/bin/env bash
# Start-up against a bare WebKitGTK window on the same embedded page, interleaved in one run:
# the whole program (single instance, setup step, tray, restore, background tasks, on private
# data, configuration, cache and runtime folders that one unmeasured start fills first) and
# its shell and dispatcher alone, each from exec to the page's first message to the core; then
# the median round trip of a synchronous command through the real bridge.
#   bench/startup.sh [build folder]   (default build/bench: cmake --preset bench && cmake --build --preset bench)
# Without a display it runs on a virtual one. Prints medians over RUNS starts (default 9).
# COMPARE=<another build folder> measures its whole program and its round trip in the same run
# (a before and after); COMPARE_ENV="NAME=VALUE ..." adds variables to the compared build's
# environment (the same build under another setting, COMPARE=build/bench COMPARE_ENV=...).
set -euo pipefail
build=${1:-build/bench}
bench="$build/bench/startup_bench"
runs=${RUNS:-9}
[[ -x $bench ]] || { echo "missing $bench: cmake --build $build --target startup_bench" >&2; exit 2; }

measure() {
  python3 - "$bench" "$runs" "${COMPARE:+$COMPARE/bench/startup_bench}" <<'PY'
import os, shutil, statistics, subprocess, sys, tempfile, time
bench, runs, other = sys.argv[1], int(sys.argv[2]), sys.argv[3]
home = tempfile.mkdtemp(prefix="kadrel-start-")
env = dict(os.environ, NO_AT_BRIDGE="1")
for key, sub in (("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                 ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run")):
    os.makedirs(os.path.join(home, sub), mode=0o700)
    env[key] = os.path.join(home, sub)
other_env = dict(env, **dict(item.split("=", 1) for item in os.environ.get("COMPARE_ENV", "").split() if "=" in item))
def start(mode, exe=bench):
    t0 = time.clock_gettime(time.CLOCK_MONOTONIC)
    out = subprocess.run([exe, mode], capture_output=True, text=True, timeout=60,
                         env=other_env if exe == other else env).stdout.split()
    return (float(out[-1]) - t0) * 1000
def roundtrip(exe):
    time.sleep(3)                # lets the WebKit processes of the last start end
    out = subprocess.run([exe, "roundtrip"], capture_output=True, text=True, timeout=120,
                         env=other_env if exe == other else env).stdout.split()
    return float(out[-3]) / 1000, float(out[-2]) / 1000, float(out[-1]) / 1000
try:
    start("program")             # the first start writes the data folder; later ones are measured
    times = {"program": [], "app": [], "bare": [], "compared": []}
    for _ in range(runs):        # interleaved, so all see the same machine load
        for mode in ("bare", "program", "app"):
            times[mode].append(start(mode))
        if other:
            times["compared"].append(start("program", other))
    rts = [roundtrip(bench)] + ([roundtrip(other)] if other else [])
finally:
    shutil.rmtree(home, ignore_errors=True)
med = {m: statistics.median(v) for m, v in times.items() if v}
print(f"start to first command, program : median {med['program']:.0f} ms over {runs} runs")
print(f"start to first command, shell   : median {med['app']:.0f} ms over {runs} runs")
print(f"start to first command, bare    : median {med['bare']:.0f} ms over {runs} runs")
if other:
    print(f"start to first command, compared: median {med['compared']:.0f} ms over {runs} runs ({other} "
          f"{os.environ.get('COMPARE_ENV', '')})")
print(f"ratio program / bare            : {med['program'] / med['bare']:.2f}")
print(f"ratio shell / bare              : {med['app'] / med['bare']:.2f}")
if other:
    print(f"ratio compared / bare           : {med['compared'] / med['bare']:.2f}")
for label, (cpu, mean, median) in zip(("this build", "compared"), rts):
    print(f"sync round trip, {label} (kadrel_build_info, 500 calls): median {median:.3f} ms "
          f"(of 25 batches of 20 calls; the page clock counts whole ms), mean {mean:.3f} ms, "
          f"CPU of both processes {cpu:.3f} ms a call")
PY
}

if [[ -z "${DISPLAY:-}" ]]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$0" "$build"
fi
measure
