#!/usr/bin/env bash
# The guidance overlay from the core to the screen (bench/overlay_bench.cpp), through the GUI
# tests' watched sequence: the screen read every 10 ms by the watch process and every sample
# judged against the pictures allowed at its time. Each run is a fresh process on its own
# virtual display and session bus, with the desktop's programs started in it.
#   bench/overlay.sh [build folder (build/bench)]   (cmake --preset bench && cmake --build --preset bench --target overlay_bench)
# RUNS (default 5) processes quiet, then RUNS with the program pinned to one core beside busy
# processes, on each desktop of DESKTOPS (default "bare openbox_tint2_picom"). Prints per
# desktop and condition the median and the worst of each figure with its aim, the runs that
# found a fault, the runs that were inconclusive (no sequence of theirs could be judged whole,
# mostly for a watch that missed some of the screen: no figures), the sequences run again, and
# the machine's load.
# Then the UI thread (bench/overlay_ui_bench.cpp): on a monitor of each size of SCREENS (default
# "1600x1000 3840x2160"), on UI_DESKTOP (default bare), quiet and slow, UI_RUNS processes (default
# 3) of FRAMES pictures (default 20) each, the longest single dispatch of the UI thread's loop per
# picture (from the frame's receipt to its picture on screen) and the picture's time to screen.
set -euo pipefail
build=${1:-build/bench}
bench="$build/bench/overlay_bench"
runs=${RUNS:-5}
desktops=${DESKTOPS:-bare openbox_tint2_picom}
ui_bench="$build/bench/overlay_ui_bench"
[[ -x $bench && -x $ui_bench ]] || {
  echo "missing $bench or $ui_bench: cmake --build $build --target overlay_bench overlay_ui_bench" >&2
  exit 2
}
out=$(mktemp)
trap 'rm -f "$out" "$out.run" "$out.err"' EXIT
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"
for desktop in $desktops; do
  for condition in quiet slow; do
    for ((i = 0; i < runs; i++)); do
      status=0
      args=("$desktop")
      [[ $condition == slow ]] && args+=(slow)
      NO_AT_BRIDGE=1 timeout 400 xvfb-run -a -s "-screen 0 1280x900x24 +extension Composite" \
        dbus-run-session -- "$bench" "${args[@]}" >"$out.run" 2>"$out.err" || status=$?
      grep -E '^[a-z_]+ -?[0-9.]+$' "$out.run" | sed "s/^/$desktop $condition /" >>"$out" || true
      echo "$desktop $condition status $status" >>"$out"
      if ((status == 3)); then
        echo "$desktop $condition run $((i + 1)): the desktop did not start: $(grep -m1 ': ' "$out.err" || true)"
      elif ((status == 4)); then
        echo "$desktop $condition run $((i + 1)): inconclusive, no sequence could be judged whole:"
        grep -h '^inconclusive: ' "$out.run" | sed 's/^inconclusive: /  /' || true
      elif ((status != 0)); then
        echo "$desktop $condition run $((i + 1)): exit status $status; its faults:"
        grep -h -A2 'Failure$' "$out.run" "$out.err" | grep -vE '^(--|Failed)$' | head -12 | sed 's/^/  /' || true
      fi
    done
  done
done
python3 - "$out" <<'PY'
import statistics, sys
from collections import defaultdict
values = defaultdict(list)
faulty = defaultdict(int)
unstarted = defaultdict(int)
unsampled = defaultdict(int)
order = []
for line in open(sys.argv[1]):
    desktop, condition, name, value = line.split()
    key = (desktop, condition)
    if key not in order:
        order.append(key)
    if name == "status":
        faulty[key] += value not in ("0", "3", "4")
        unstarted[key] += value == "3"
        unsampled[key] += value == "4"
    else:
        values[key + (name,)].append(float(value))
figures = [
    ("first_pixel", "first frame, a pixel on screen", None),
    ("first_whole", "first frame, whole on screen", "<= 1500 ms"),
    ("second_pixel", "second frame (after hidden), a pixel", None),
    ("second_whole", "second frame (after hidden), whole", "<= 150 ms"),
    ("third_pixel", "third frame (replacing), a pixel", None),
    ("third_whole", "third frame (replacing), whole", "<= 150 ms"),
    ("covered", "raised window covered again", "<= 100 ms"),
    ("stop", "local stop off screen", None),
    ("wrong", "wrong pictures on screen", "0 ms"),
]
for key in order:
    runs = sum(1 for _ in values.get(key + ("wrong",), []))
    print(f"\n{key[0]}, {key[1]}: {runs} runs judged, {faulty[key]} with a fault"
          + (f", {unstarted[key]} whose desktop did not start" if unstarted[key] else "")
          + (f", {unsampled[key]} inconclusive (no sequence judged whole)" if unsampled[key] else ""))
    for name, label, aim in figures:
        v = values.get(key + (name,), [])
        seen = sorted(x for x in v if x >= 0)
        missed = len(v) - len(seen)
        if not v:
            continue
        text = f"  {label:40} median {statistics.median(seen):7.1f} ms  worst {seen[-1]:7.1f} ms" if seen else f"  {label:40} never seen"
        if missed:
            text += f"  ({missed} never seen)"
        if aim:
            text += f"  (aim {aim})"
        print(text)
    samples = values.get(key + ("wrong_samples",), [])
    if samples:
        print(f"  {'wrong samples':40} total {int(sum(samples))} in {len(samples)} runs")
    reruns = values.get(key + ("reruns",), [])
    if reruns:
        print(f"  {'sequences run again (watch starved)':40} total {int(sum(reruns))} in {len(reruns)} runs")
PY

echo "load after the watched sequences: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"

ui_out=$(mktemp)
trap 'rm -f "$out" "$out.run" "$out.err" "$ui_out"' EXIT
for screen in ${SCREENS:-1600x1000 3840x2160}; do
  for condition in quiet slow; do
    for ((i = 0; i < ${UI_RUNS:-3}; i++)); do
      args=("${UI_DESKTOP:-bare}" "${FRAMES:-20}")
      [[ $condition == slow ]] && args+=(slow)
      status=0
      NO_AT_BRIDGE=1 timeout 400 xvfb-run -a -s "-screen 0 ${screen}x24 +extension Composite" \
        dbus-run-session -- "$ui_bench" "${args[@]}" >"$out.run" 2>"$out.err" || status=$?
      grep -E '^(ui_block|on_screen) -?[0-9.]+$' "$out.run" | sed "s/^/$screen $condition /" >>"$ui_out" || true
      ((status == 0)) || echo "$screen $condition run $((i + 1)): exit status $status"
    done
  done
done
python3 - "$ui_out" <<'PY'
import statistics, sys
from collections import defaultdict
values = defaultdict(list)
order = []
for line in open(sys.argv[1]):
    screen, condition, name, value = line.split()
    if (screen, condition) not in order:
        order.append((screen, condition))
    values[(screen, condition, name)].append(float(value))
print("\nthe UI thread while the overlay's pictures go on screen (longest dispatch per picture)")
for screen, condition in order:
    blocks = sorted(values[(screen, condition, "ui_block")])
    shown = sorted(x for x in values[(screen, condition, "on_screen")] if x >= 0)
    missed = len(values[(screen, condition, "on_screen")]) - len(shown)
    if not blocks:
        continue
    aim = "  (aim <= 20 ms)" if condition == "quiet" else ""
    print(f"  {screen} {condition:5}: {len(blocks)} pictures, longest dispatch median {statistics.median(blocks):6.1f} ms, "
          f"95th {blocks[int(0.95 * (len(blocks) - 1))]:6.1f} ms, worst {blocks[-1]:6.1f} ms{aim}; "
          + (f"on screen median {statistics.median(shown):6.1f} ms, worst {shown[-1]:6.1f} ms" if shown else "never on screen")
          + (f", {missed} not on screen in their life" if missed else ""))
PY
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"
