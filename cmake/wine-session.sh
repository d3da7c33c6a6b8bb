#!/bin/sh
# Starts the Wine session of the Windows tests: wine-session.sh PREFIX WINE PROGRAM. PROGRAM
# (tests/support/wine_session.cpp) runs in the background with its output in PREFIX/session.log,
# away from CTest's, so that Wine's server and its own processes, which it starts, never hold a
# test's output; each test then pays for its own program alone. Returns once the program runs,
# within two minutes.
set -eu
prefix=$1
wine=$2
program=$3
export WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
ready="$prefix/.kadrel-session"
rm -f "$ready"
setsid "$wine" "$program" "Z:$ready" </dev/null >"$prefix/session.log" 2>&1 &
started=$!
waited=0
while [ ! -f "$ready" ]; do
  if [ "$waited" -ge 1200 ] || ! kill -0 "$started" 2>/dev/null; then
    echo "the Wine session did not start (see $prefix/session.log)" >&2
    exit 1
  fi
  sleep 0.1
  waited=$((waited + 1))
done
