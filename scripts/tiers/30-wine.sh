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

# The server keeps its socket in a folder that outlives it and the prefix:
# ${TMPDIR:-/tmp}/wine-XXXXXX/server-DEV-INO, named by the prefix folder's device and inode
# in hex. The name is read before the prefix goes; the folder is removed after the server.
cleanup() {
  local id name= folder
  if id=$(stat -c '%D %i' "$WINEPREFIX" 2>/dev/null); then
    name=$(printf 'server-%x-%x' "0x${id% *}" "${id#* }")
  fi
  wineserver -k >/dev/null 2>&1 </dev/null
  xvfb_stop
  rm -rf "$prefix"
  [[ -n $name ]] || return 0
  for folder in "${TMPDIR:-/tmp}"/wine-*/"$name"; do
    [[ -d $folder ]] || continue
    rm -rf "$folder"
    rmdir "${folder%/*}" 2>/dev/null
  done
  return 0
}
trap cleanup EXIT

xvfb_start 40 49 || exit 1

# The boot's own record, shown when a step of the start fails.
boot_failed() {
  cat "$prefix/wineboot.log"
  [[ -s $prefix/wineserver.log ]] && { echo "--- wineserver"; cat "$prefix/wineserver.log"; }
  echo "wine: $1"
  exit 1
}

# Debian's wine64 loader is a fixed-address program at 0x7d000000 without Wine's preloader,
# which elsewhere reserves the addresses Wine needs before anything else is mapped, and the
# kernel starts its heap anywhere in the 1 GB above it. Every Wine process maps its shared
# user data page at 0x7ffe0000, inside that range: 2 of 20000 starts measured found the page
# taken and died ("failed to map the shared user data"). A boot starts some twenty of them;
# when the one that dies is the setup helper, wineboot still reports an update and the next
# program cannot load kernel32.dll. Without address randomization the heap starts right
# behind the loader, 48 MB below the page, and every process Wine starts inherits that.
#
# One server from the boot through the check, so the check runs in the boot's session with
# its services and desktop up; checks that started a session of their own missed keys under
# load. The server refuses a prefix folder that does not exist, and `wineserver -p` returns
# once it listens. Started on the empty folder it does not make C:\windows itself: setup
# does, all but syswow64, which this 64-bit check does not use. Errors stay on for the boot:
# a setup helper that died, or a file setup could not write, shows nowhere else.
# Wine's helpers inherit open descriptors: every call writes to files, never to a pipe.
mkdir "$WINEPREFIX"
if ! wineserver -p >"$prefix/wineserver.log" 2>&1 </dev/null; then
  boot_failed "the wine server did not start"
fi
if ! WINEDEBUG=-all,err+all timeout 180 setarch -R wineboot --init >"$prefix/wineboot.log" 2>&1 </dev/null; then
  boot_failed "wineboot failed"
fi

timeout 120 setarch -R wine "$exe" >"$prefix/out.raw" 2>"$prefix/err.txt" </dev/null
rc=$?
tr -d '\r' <"$prefix/out.raw" >"$prefix/out.txt"  # the Windows C runtime writes CRLF
summary=$(grep -E '^wine: [0-9]+ passed, [0-9]+ failed$' "$prefix/out.txt")
if [[ -z $summary ]]; then
  cat "$prefix/out.txt"
  echo "--- stderr"
  tail -n 20 "$prefix/err.txt"
  echo "--- wineboot"
  cat "$prefix/wineboot.log"
  echo "wine: the check program gave no summary (exit code $rc)"
  exit 1
fi
grep '^FAIL' "$prefix/out.txt"
if ((rc != 0)); then
  echo "--- wineboot"
  cat "$prefix/wineboot.log"
fi
echo "$summary"
exit $rc
