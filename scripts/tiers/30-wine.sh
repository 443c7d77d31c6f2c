#!/usr/bin/env bash
# The keyboard lock engine through the real Windows hook: cross-built with MinGW-w64
# and run under Wine on a private Xvfb, in a fresh Wine prefix of its own.
#
# In a container whose seccomp profile refuses personality(ADDR_NO_RANDOMIZE), as the
# default profiles of Docker and Podman do, Wine runs with address randomization on. To
# repeat that case on any Linux machine:
#   cc -o /tmp/seccomp-personality scripts/seccomp-personality.c
#   /tmp/seccomp-personality bash scripts/tiers/30-wine.sh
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

# Debian's wine64 loader is a fixed-address program at 0x7d000000 without Wine's preloader,
# which elsewhere reserves the addresses Wine needs before anything else is mapped, and the
# kernel starts its heap anywhere in the 1 GB above it. Every Wine process maps its shared
# user data page at 0x7ffe0000, inside that range, once the heap has grown to 132 KB:
# about 1 start in 8000 finds the page taken and dies ("failed to map the shared user
# data", an error the usual WINEDEBUG=-all hides). A boot starts some twenty processes;
# when the one that dies is the setup helper, wineboot may still report an update, and the
# next program cannot load kernel32.dll. Without address randomization the heap starts
# right behind the loader, 48 MB below the page, and every process Wine starts inherits
# that. No option of this Wine reserves the page earlier (WINEPRELOADRESERVE only keeps
# Wine's own allocations out of a range). So where randomization stays on, a run that met
# the page taken shows what failed and why, and starts once more in a fresh prefix.
norandom=(setarch -R)
if ! refused=$(setarch -R true 2>&1); then
  echo "wine: address randomization cannot be turned off here (${refused:-setarch -R failed}); Wine runs with it on"
  norandom=()
fi
taken='failed to map the shared user data'

work=$(mktemp -d /tmp/qk-wine.XXXXXX)
export WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko installers during the first start of the prefix.
export WINEDLLOVERRIDES="mscoree=;mshtml="

# The server keeps its socket in a folder that outlives it and the prefix:
# ${TMPDIR:-/tmp}/wine-XXXXXX/server-DEV-INO, named by the prefix folder's device and inode
# in hex. The name is read when the prefix is made; the folder is removed after the server.
socket=
drop_prefix() {
  local folder
  [[ -n ${WINEPREFIX:-} ]] || return 0
  wineserver -k >/dev/null 2>&1 </dev/null
  rm -rf "$WINEPREFIX"
  [[ -n $socket ]] || return 0
  for folder in "${TMPDIR:-/tmp}"/wine-*/"$socket"; do
    [[ -d $folder ]] || continue
    rm -rf "$folder"
    rmdir "${folder%/*}" 2>/dev/null
  done
  socket=
  return 0
}
cleanup() {
  drop_prefix
  xvfb_stop
  rm -rf "$work"
}
trap cleanup EXIT

xvfb_start 40 49 || exit 1

# The boot's own record, shown when a step of the start fails.
boot_log() {
  cat "$run/wineboot.log"
  [[ -s $run/wineserver.log ]] && { echo "--- wineserver"; cat "$run/wineserver.log"; }
}

# Names the cause, after the record of what failed has been shown, when a Wine process of
# this run died at its start because its shared user data page was taken.
page_was_taken() {
  local file seen=
  for file; do
    seen=$(grep -m1 "$taken" "$file" 2>/dev/null) && break
  done
  [[ -n $seen ]] || return 1
  echo "wine: a Wine process died at its start (${file##*/}: $seen):"
  echo "wine: its shared user data page at 0x7ffe0000 was taken; with address randomization on, the loader's heap can lie there"
  return 0
}

# One run in a prefix of its own: boot, then the check. Returns 0 when the check passed,
# 1 when it failed, and 2 when it met the page taken.
#
# One server from the boot through the check, so the check runs in the boot's session with
# its services and desktop up; checks that started a session of their own missed keys under
# load. The server refuses a prefix folder that does not exist, and `wineserver -p` returns
# once it listens. Started on the empty folder it does not make C:\windows itself: setup
# does, all but syswow64, which this 64-bit check does not use. Errors stay on for the boot:
# a setup helper that died, or a file setup could not write, shows nowhere else. The check
# shows only the virtual memory errors, where a process that met the page taken says so.
# Wine's helpers inherit open descriptors: every call writes to files, never to a pipe.
run_once() {
  run=$1
  mkdir "$run"
  export WINEPREFIX=$run/prefix
  mkdir "$WINEPREFIX"
  local id rc summary
  id=$(stat -c '%D %i' "$WINEPREFIX")
  socket=$(printf 'server-%x-%x' "0x${id% *}" "${id#* }")
  if ! wineserver -p >"$run/wineserver.log" 2>&1 </dev/null; then
    boot_log
    echo "wine: the wine server did not start"
    return 1
  fi
  WINEDEBUG=-all,err+all timeout 180 "${norandom[@]}" wineboot --init >"$run/wineboot.log" 2>&1 </dev/null
  rc=$?
  if grep -q "$taken" "$run/wineboot.log" || ((rc != 0)); then
    boot_log
    page_was_taken "$run/wineboot.log" && return 2
    echo "wine: wineboot failed"
    return 1
  fi

  WINEDEBUG=-all,err+virtual timeout 120 "${norandom[@]}" wine "$exe" >"$run/out.raw" 2>"$run/err.txt" </dev/null
  rc=$?
  tr -d '\r' <"$run/out.raw" >"$run/out.txt"  # the Windows C runtime writes CRLF
  summary=$(grep -E '^wine: [0-9]+ passed, [0-9]+ failed$' "$run/out.txt")
  if [[ -z $summary ]]; then
    cat "$run/out.txt"
    echo "--- stderr"
    tail -n 20 "$run/err.txt"
    echo "--- wineboot"
    boot_log
    page_was_taken "$run/err.txt" "$run/wineboot.log" && return 2
    echo "wine: the check program gave no summary (exit code $rc)"
    return 1
  fi
  grep '^FAIL' "$run/out.txt"
  if ((rc != 0)); then
    echo "--- wineboot"
    boot_log
    page_was_taken "$run/err.txt" "$run/wineboot.log" && return 2
  fi
  echo "$summary"
  if [[ $summary == "wine: 0 passed, "* ]]; then
    echo "wine: the check program ran no checks"
    return 1
  fi
  return $((rc != 0))
}

run_once "$work/1"
status=$?
if ((status == 2)); then
  echo "wine: starting again in a fresh prefix"
  drop_prefix
  run_once "$work/2"
  status=$?
fi
exit $((status != 0))
