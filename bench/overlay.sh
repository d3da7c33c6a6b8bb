#!/usr/bin/env bash
# The guidance overlay from the core to the screen (bench/overlay_bench.cpp): the first frame of a
# run (window and page built), later frames in the same window, and the clear at expiry with the
# monitor watch running. Each run is a fresh process on its own virtual display (no compositor,
# the overlay's shape taken from its page's report) and session bus.
#   bench/overlay.sh [build folder (build/bench)]   (cmake --preset bench && cmake --build --preset bench --target overlay_bench)
# RUNS (default 5) processes; each measures 20 later frames and 10 clears. Prints the medians and
# the worst, and the machine's load.
set -euo pipefail
build=${1:-build/bench}
bench="$build/bench/overlay_bench"
runs=${RUNS:-5}
[[ -x $bench ]] || { echo "missing $bench: cmake --build $build --target overlay_bench" >&2; exit 2; }
out=$(mktemp)
trap 'rm -f "$out" "$out.run"' EXIT
for ((i = 0; i < runs; i++)); do
  status=0
  NO_AT_BRIDGE=1 timeout 300 xvfb-run -a -s "-screen 0 1280x900x24 +extension Composite" \
    dbus-run-session -- "$bench" 20 10 2>/dev/null >"$out.run" || status=$?
  grep -E '^(first|renewed|later|clear)' "$out.run" >>"$out" || true
  ((status == 0)) || echo "run $((i + 1)): exit status $status (4: a frame was never on screen within its life)"
done
rm -f "$out.run"
python3 - "$out" <<'PY'
import statistics, sys
values = {"first": [], "renewed": [], "later": [], "clear": []}
missed = {}
for line in open(sys.argv[1]):
    name, *numbers = line.split()
    values[name] += [float(n) for n in numbers if float(n) >= 0]
    if name != "renewed":
        missed[name] = missed.get(name, 0) + sum(1 for n in numbers if float(n) < 0)
for name, aim in (("first", "aim <= 1500 ms"), ("later", "aim <= 150 ms"), ("clear", "aim <= 150 ms: 100 ms watch + 50")):
    v = sorted(values[name])
    if v:
        print(f"{name:6} median {statistics.median(v):7.1f} ms  worst {v[-1]:7.1f} ms  ({len(v)} samples; {aim})")
renewed = values["renewed"]
print(f"first frames renewed before one was on screen: {int(sum(renewed))} in {len(renewed)} runs")
for name, count in missed.items():
    if count:
        print(f"{name}: {count} frame(s) never on screen within their life")
PY
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"
