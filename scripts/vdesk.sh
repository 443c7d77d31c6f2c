#!/usr/bin/env bash
# A virtual X desktop for the tests, for `make run` without a display and for the
# end-to-end tests: an X server (Xvfb, or Xorg with the dummy driver when two monitors
# are asked for), openbox as the window manager, xcompmgr so that transparent windows
# really are transparent, trayer as the XEmbed system tray, and a session bus of its own.
# Without that bus every GTK or WebKit program started on the desktop would launch a bus
# daemon and the accessibility services itself, and they would outlive it; with it they
# are started by this bus and end with it.
#
#   vdesk.sh start [options] STATE_DIR   start a desktop; prints its DISPLAY (":N"), and
#                                        leaves its bus address in STATE_DIR/bus
#   vdesk.sh stop STATE_DIR              stop what `start` started there
#   vdesk.sh run [options] -- CMD ARGS   start, run CMD with DISPLAY and
#                                        DBUS_SESSION_BUS_ADDRESS set, stop; CMD's exit code
#
# Options:
#   --monitors 1|2     one monitor (Xvfb) or two side by side (Xorg dummy); default 1
#   --size WxH         the first monitor; default 1280x800 (the second is 1024x768, to its right)
#   --displays A-B     display numbers to choose from; default $QK_VDESK_DISPLAYS or 50-59
#   --no-tray          no trayer
#   --no-compositor    no xcompmgr
#
# The desktop is one plain colour (the compositor's grey, or #3C6E8F without it), so a
# test can tell it from what windows draw. Only the processes this script started are
# stopped, by the ids it recorded in STATE_DIR, and only while those ids still name the
# same processes.
set -euo pipefail

readonly ROOT_COLOUR='#3C6E8F'

die() { echo "vdesk: $*" >&2; exit 1; }

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2; exit 2; }

# The start time of a process (field 22 of /proc/PID/stat): a pid and its start time
# name one process, even after the pid is reused.
proc_start() { awk '{ sub(/.*\) /, ""); print $20 }' "/proc/$1/stat" 2>/dev/null || true; }

record() {  # record NAME PID
  local state=$1 name=$2 pid=$3
  echo "$name $pid $(proc_start "$pid")" >>"$state/pids"
}

alive() { [[ -n "$1" && -d "/proc/$1" ]] && ! grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }

wait_for() {  # wait_for SECONDS PID DESCRIPTION COMMAND...: until COMMAND succeeds
  local secs=$1 pid=$2 what=$3; shift 3
  local deadline=$((SECONDS + secs))
  until "$@" >/dev/null 2>&1; do
    if [[ -n "$pid" ]] && ! alive "$pid"; then return 1; fi
    ((SECONDS < deadline)) || { echo "vdesk: timed out waiting for $what" >&2; return 1; }
    sleep 0.05
  done
}

display_free() {
  local n=$1
  [[ ! -e "/tmp/.X11-unix/X$n" && ! -e "/tmp/.X$n-lock" ]]
}

owns_display() {  # owns_display N PID: the server PID answers on :N
  local holder
  holder=$(tr -d ' \n' <"/tmp/.X$1-lock" 2>/dev/null) || return 1
  [[ "$holder" == "$2" ]] && xdpyinfo -display ":$1" >/dev/null 2>&1
}

has_window_class() { xdotool search --class "$1" >/dev/null 2>&1; }
has_window_name() { xdotool search --name "^$1\$" >/dev/null 2>&1; }
has_wm() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }

write_dummy_conf() {  # the dummy driver with room for both monitors
  cat >"$1" <<'EOF'
Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor0"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection
Section "Screen"
  Identifier "screen0"
  Device "dummy"
  Monitor "monitor0"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 4096 2160
  EndSubSection
EndSection
EOF
}

start_server() {  # start_server STATE MONITORS SIZE FIRST LAST -> sets DISPLAY
  local state=$1 monitors=$2 size=$3 first=$4 last=$5 n pid
  for ((n = first; n <= last; n++)); do
    display_free "$n" || continue
    if ((monitors == 1)); then
      Xvfb ":$n" -screen 0 "${size}x24" -nolisten tcp -noreset +extension COMPOSITE +extension RANDR \
        >"$state/xserver.log" 2>&1 &
      pid=$!
    else
      write_dummy_conf "$state/dummy.conf"
      Xorg ":$n" -noreset -nolisten tcp -config "$state/dummy.conf" -logfile "$state/xorg.log" \
        >"$state/xserver.log" 2>&1 &
      pid=$!
    fi
    # The display answers once a server runs on it, ours or one started there at the same
    # moment by another desktop: ours holds the number when its pid is in the lock file.
    if wait_for 20 "$pid" "the X server on :$n" owns_display "$n" "$pid"; then
      record "$state" xserver "$pid"
      export DISPLAY=":$n"
      echo ":$n" >"$state/display"
      return 0
    fi
    # Lost a race for this number, or the server failed: try the next one.
    alive "$pid" && kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  echo "vdesk: no X server could be started on displays :$first to :$last" >&2
  [[ -s "$state/xserver.log" ]] && tail -n 5 "$state/xserver.log" >&2
  return 1
}

start_bus() {  # start_bus STATE -> exports DBUS_SESSION_BUS_ADDRESS
  local state=$1 socket="$1/session-bus"
  # What the bus starts on demand (the accessibility bus above all) gets the desktop's
  # display and a runtime folder of its own: without them the accessibility bus puts its
  # socket at a path every other desktop of this user shares, and the newest one takes it.
  mkdir -p -m 0700 "$state/runtime"
  XDG_RUNTIME_DIR="$state/runtime" \
    dbus-daemon --session --nofork --nopidfile --address="unix:path=$socket" >"$state/dbus.log" 2>&1 &
  local pid=$!
  record "$state" dbus "$pid"
  wait_for 10 "$pid" "the session bus" test -S "$socket" || die "the session bus did not start"
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$socket"
  echo "$DBUS_SESSION_BUS_ADDRESS" >"$state/bus"
}

set_monitors() {  # set_monitors MONITORS SIZE
  local monitors=$1 size=$2
  ((monitors == 2)) || return 0
  xrandr --output DUMMY0 --mode "$size" --primary >/dev/null 2>&1 || {
    die "the dummy driver has no mode $size for the first monitor"
  }
  xrandr --addmode DUMMY1 1024x768
  xrandr --output DUMMY1 --mode 1024x768 --right-of DUMMY0
  wait_for 10 "" "two monitors" bash -c "xrandr --listmonitors | grep -q '^Monitors: 2'"
}

cmd_start() {
  local monitors=1 size=1280x800 range=${QK_VDESK_DISPLAYS:-50-59} tray=1 compositor=1 state=
  while (($#)); do
    case $1 in
      --monitors) monitors=$2; shift 2 ;;
      --size) size=$2; shift 2 ;;
      --displays) range=$2; shift 2 ;;
      --no-tray) tray=0; shift ;;
      --no-compositor) compositor=0; shift ;;
      -h|--help) usage ;;
      -*) die "unknown option $1" ;;
      *) state=$1; shift ;;
    esac
  done
  [[ -n "$state" ]] || die "start needs a state folder"
  [[ $monitors == 1 || $monitors == 2 ]] || die "--monitors takes 1 or 2"
  [[ $size =~ ^[0-9]+x[0-9]+$ ]] || die "--size takes WxH"
  [[ $range =~ ^([0-9]+)-([0-9]+)$ ]] || die "--displays takes A-B"
  local first=${BASH_REMATCH[1]} last=${BASH_REMATCH[2]}
  mkdir -p "$state"
  [[ ! -s "$state/pids" ]] || die "$state already holds a running desktop; stop it first"
  : >"$state/pids"

  # Anything failing from here on takes down what was already started.
  VDESK_STATE=$state VDESK_STARTED=0
  trap '((VDESK_STARTED)) || cmd_stop "$VDESK_STATE" >/dev/null 2>&1' EXIT
  # The bus right after the server, which needs none: everything else started on the
  # desktop, its own tools included, uses it, and what it starts needs the display.
  start_server "$state" "$monitors" "$size" "$first" "$last"
  start_bus "$state"
  set_monitors "$monitors" "$size" >/dev/null
  xsetroot -solid "$ROOT_COLOUR"

  openbox --sm-disable >"$state/openbox.log" 2>&1 &
  record "$state" openbox $!
  wait_for 10 $! "openbox" has_wm || die "openbox did not start"

  if ((compositor)); then
    # -n: plain compositing with alpha and without shadows, so undecorated windows
    # look exactly as their pages draw them.
    xcompmgr -n >"$state/xcompmgr.log" 2>&1 &
    record "$state" xcompmgr $!
    wait_for 10 $! "xcompmgr" has_window_name xcompmgr || die "xcompmgr did not start"
  fi

  if ((tray)); then
    # On the primary monitor, at its own bottom right: the bottom right of the whole
    # screen lies below the shorter monitor when two differ in height, where the pointer
    # cannot go, and an icon there could not be clicked.
    trayer --monitor primary --edge bottom --align right --widthtype request --height 32 --SetDockType true \
      --SetPartialStrut true --transparent false --tint 0x202020 --expand true \
      >"$state/trayer.log" 2>&1 &
    record "$state" trayer $!
    wait_for 10 $! "trayer" has_window_class trayer || die "trayer did not start"
  fi
  VDESK_STARTED=1
  echo "$DISPLAY"
}

cmd_stop() {
  local state=${1:-}
  [[ -n "$state" ]] || die "stop needs a state folder"
  [[ -f "$state/pids" ]] || return 0
  local name pid start pids=()
  # Newest first: the X server goes last, so its clients leave cleanly.
  while read -r name pid start; do
    [[ -n "$pid" ]] || continue
    if alive "$pid" && [[ "$(proc_start "$pid")" == "$start" ]]; then
      kill "$pid" 2>/dev/null || true
      pids=("$pid" "${pids[@]}")
    fi
  done < <(tac "$state/pids")
  local deadline=$((SECONDS + 10))
  for pid in "${pids[@]}"; do
    while alive "$pid" && ((SECONDS < deadline)); do sleep 0.05; done
    alive "$pid" && kill -KILL "$pid" 2>/dev/null || true
  done
  : >"$state/pids"
}

cmd_run() {
  local opts=()
  while (($#)) && [[ $1 != -- ]]; do opts+=("$1"); shift; done
  [[ ${1:-} == -- ]] || die "run needs -- before the command"
  shift
  (($#)) || die "run needs a command"
  RUN_STATE=$(mktemp -d /tmp/qk-vdesk.XXXXXX)
  trap 'cmd_stop "$RUN_STATE"; rm -rf "$RUN_STATE"' EXIT
  local display
  display=$(cmd_start "${opts[@]}" "$RUN_STATE") || exit 1
  local rc=0
  DISPLAY=$display DBUS_SESSION_BUS_ADDRESS=$(cat "$RUN_STATE/bus") NO_AT_BRIDGE=1 "$@" || rc=$?
  return "$rc"
}

case ${1:-} in
  start) shift; cmd_start "$@" ;;
  stop) shift; cmd_stop "$@" ;;
  run) shift; cmd_run "$@" ;;
  *) usage ;;
esac
