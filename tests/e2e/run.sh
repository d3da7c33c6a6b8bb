#!/usr/bin/env bash
# Runs one end-to-end scenario on its own virtual display and private session bus, bounded in
# time: run.sh <scenario> <program> <back end> <tray host> <notification server> <close window>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
scenario=$1; shift
exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
  timeout -k 5 900 node "$here/driver.mjs" "$scenario" "$@"
