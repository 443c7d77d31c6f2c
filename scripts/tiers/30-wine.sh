#!/usr/bin/env bash
# The keyboard lock engine through the real Windows hook: cross-built with MinGW-w64
# and run under Wine on a private Xvfb, in a fresh Wine prefix of its own.
set -uo pipefail
cd "$(dirname "$0")/../.."
source scripts/xvfb-lib.sh

build=build-win32
log=$(mktemp /tmp/keylock-wine.XXXXXX.log)
if ! { cmake -S . -B "$build" -G Ninja -Wno-dev -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DQK_WIN32_ONLY=ON &&
       cmake --build "$build" --target keylock_wine_check; } >"$log" 2>&1; then
  cat "$log"
  rm -f "$log"
  echo "wine: the cross build failed"
  exit 1
fi
rm -f "$log"
exe=$(find "$build" -name keylock_wine_check.exe -print -quit)

prefix=$(mktemp -d /tmp/qk-wine.XXXXXX)
export WINEPREFIX=$prefix/prefix WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko installers during the first start of the prefix.
export WINEDLLOVERRIDES="mscoree=;mshtml="

cleanup() {
  wineserver -k >/dev/null 2>&1 </dev/null
  xvfb_stop
  rm -rf "$prefix"
}
trap cleanup EXIT

xvfb_start 40 49 || exit 1

# Wine's helpers inherit open descriptors: every call writes to files, never to a pipe.
wineserver -p >"$prefix/wineserver.log" 2>&1 </dev/null
if ! timeout 180 wineboot --init >"$prefix/wineboot.log" 2>&1 </dev/null; then
  cat "$prefix/wineboot.log"
  echo "wine: wineboot failed"
  exit 1
fi

timeout 120 wine "$exe" >"$prefix/out.raw" 2>"$prefix/err.txt" </dev/null
rc=$?
tr -d '\r' <"$prefix/out.raw" >"$prefix/out.txt"  # the Windows C runtime writes CRLF
summary=$(grep -E '^wine: [0-9]+ passed, [0-9]+ failed$' "$prefix/out.txt")
if [[ -z $summary ]]; then
  cat "$prefix/out.txt"
  echo "--- stderr"
  tail -n 20 "$prefix/err.txt"
  echo "wine: the check program gave no summary (exit code $rc)"
  exit 1
fi
grep '^FAIL' "$prefix/out.txt"
echo "$summary"
exit $rc
