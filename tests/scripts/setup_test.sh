#!/usr/bin/env bash
# The run scripts' shared set-up (scripts/lib/setup.sh): a failed configure stops the build, and
# nothing a run started outlives it, whether it ends, fails, is stopped with TERM or INT, or its
# whole process group is killed.
#   setup_test.sh <scripts/lib/setup.sh>
set -euo pipefail
setup=$(realpath "$1")
work=$(mktemp -d)
marker="kadrel-setup-test-$$"
failures=0
# Whatever a case leaves running is ended here, found by the marker in its environment.
left() {
  local environ
  for environ in $(grep -lz "^KADREL_SETUP_TEST=$marker\$" /proc/[0-9]*/environ 2>/dev/null); do
    environ=${environ#/proc/}
    echo "${environ%/environ}"
  done
}
trap 'pids=$(left); [[ -z $pids ]] || kill -KILL $pids 2>/dev/null; rm -rf "$work"' EXIT
failed() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# A configure or a build that fails ends kadrel_build_cpp with its status, also inside an `if`.
mkdir "$work/bin"
cat >"$work/bin/cmake" <<'FAKE'
#!/bin/sh
echo "$*" >>"$CALLS"
case "$1" in
  --preset) [ -f "$WORK/configure-fails" ] && exit 7 ;;
  --build) [ -f "$WORK/build-fails" ] && exit 8 ;;
esac
exit 0
FAKE
chmod +x "$work/bin/cmake"
build_case() {
  local name=$1 flag=$2 expected=$3 builds=$4
  rm -f "$work/calls" "$work/configure-fails" "$work/build-fails"
  [[ -z $flag ]] || : >"$work/$flag"
  local status=0
  (
    set -euo pipefail
    export PATH="$work/bin:$PATH" CALLS="$work/calls" WORK="$work" CMAKE_CXX_COMPILER_LAUNCHER=none
    source "$setup"
    if kadrel_build_cpp default 2>/dev/null; then exit 0; else exit $?; fi
  ) || status=$?
  [[ $status == "$expected" ]] || failed "$name: status $status, expected $expected"
  local calls
  calls=$(grep -c -- '^--build' "$work/calls" || true)
  [[ $calls == "$builds" ]] || failed "$name: $calls builds, expected $builds"
}
build_case "configured and built" "" 0 1
build_case "a failed configure" configure-fails 7 0
build_case "a failed build" build-fails 8 1

# A stand-in for scripts/test: a background build at the lowest priority, as the script starts
# its later builds, then a step in the foreground with a child of its own.
cat >"$work/run" <<'RUN'
set -euo pipefail
source "$1"
logs=$(mktemp -d "$2/logs.XXXXXX")
kadrel_end_with_script 'rm -rf "$logs"'
(
  renice -n 19 -p "$BASHPID" >/dev/null || true
  sleep 300 &
  wait
) &
echo "$$" >"$2/pid"
: >"$2/ready"
kadrel_step bash -c "sleep 300 & $3; wait"
RUN
# Starts the stand-in in a session of its own (so that its process group is its own) and waits
# until it runs its step; the step fails at once with `exit 3` as its command.
start_run() {
  rm -f "$work/ready" "$work/pid"
  # With the default answer to INT, which bash has a command in the background ignore.
  (
    trap - INT QUIT
    KADREL_SETUP_TEST=$marker exec setsid bash "$work/run" "$setup" "$work" "${1:-sleep 300}"
  ) &
  run=$!
  local i
  for ((i = 0; i < 100; i++)); do
    [[ -e $work/ready ]] && return 0
    sleep 0.1
  done
  failed "the stand-in never ran"
}
# Waits up to 15 s for the stand-in and all it started to be gone, and its temporary folder
# unless it was killed.
expect_all_gone() {
  local name=$1 expected_status=$2 status=0 i
  wait "$run" || status=$?
  [[ -z $expected_status || $status == "$expected_status" ]] || failed "$name: status $status, expected $expected_status"
  for ((i = 0; i < 150; i++)); do
    [[ -z $(left) ]] && break
    sleep 0.1
  done
  local pids
  pids=$(left)
  if [[ -n $pids ]]; then
    failed "$name: still running: $(ps -o pid=,pgid=,args= -p "${pids//$'\n'/,}" | tr '\n' ';')"
    kill -KILL $pids 2>/dev/null || true
  fi
  [[ -z $expected_status ]] || ! compgen -G "$work/logs.*" >/dev/null || failed "$name: its temporary folder is left"
  rm -rf "$work"/logs.*
}
for signal in TERM INT HUP; do
  start_run
  kill -s "$signal" "$(cat "$work/pid")"
  expect_all_gone "$signal to the script" "$((128 + $(kill -l "$signal")))"
done
start_run
kill -KILL -- -"$(cat "$work/pid")"
expect_all_gone "KILL of its process group" ""
start_run "exit 3"
expect_all_gone "a failed step" 3

((failures == 0)) || exit 1
echo "all cases passed"
