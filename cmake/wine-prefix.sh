#!/bin/sh
# Makes the private Wine prefix of the Windows tests once: wine-prefix.sh PREFIX [desktop].
# With "desktop", Wine's Explorer runs a virtual desktop with a taskbar (for the tray tests,
# which run under a virtual X display). Every step is bounded.
set -eu
prefix=$1
mode=${2:-}
export WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$prefix/system.reg" ] || [ ! -f "$prefix/.kadrel-ready" ]; then
  mkdir -p "$prefix"
  timeout 240 wineboot -i
  if [ "$mode" = desktop ]; then
    timeout 60 wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null
    timeout 60 wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1024x768 /f >/dev/null
  fi
  # Let the server write the registry out before the tests start.
  timeout 60 wineserver -w || true
  touch "$prefix/.kadrel-ready"
fi
