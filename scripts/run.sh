#!/usr/bin/env bash
# `make run`: starts Quellkey.
#
# With DISPLAY set it runs on that display with your own per-user folders, until you quit
# it from its tray menu ("Quit Quellkey"). Without one it starts a virtual desktop of its
# own (with its own session bus), runs the program there with fresh per-user folders,
# waits for the tray icon and the first window, saves a screenshot and says where, and
# then ends the program and the desktop, leaving no process behind.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
program="$build/app/src/quellkey"
[[ -x "$program" ]] || { echo "run: $program is missing; build it first (make build)" >&2; exit 1; }

if [[ -n "${DISPLAY:-}" ]]; then
  echo "run: starting Quellkey on $DISPLAY (quit it from its tray menu)"
  exec "$program"
fi

state=$(mktemp -d /tmp/qk-run.XXXXXX)
pid=
cleanup() {
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  bash scripts/vdesk.sh stop "$state" || true
  rm -rf "$state"
}
trap cleanup EXIT
display=$(bash scripts/vdesk.sh start "$state")
echo "run: no DISPLAY, so on a virtual desktop ($display) with fresh per-user folders"
mkdir -p "$state/home"
DISPLAY=$display DBUS_SESSION_BUS_ADDRESS=$(cat "$state/bus") NO_AT_BRIDGE=1 \
  XDG_CONFIG_HOME="$state/home/config" XDG_DATA_HOME="$state/home/data" \
  "$program" >"$state/program.log" 2>&1 &
pid=$!

fail() {
  echo "run: $1; the program's standard error:" >&2
  cat "$state/program.log" >&2
  exit 1
}
# wait_for DESCRIPTION COMMAND...: until COMMAND succeeds, for at most 20 s.
wait_for() {
  local what=$1; shift
  for _ in $(seq 1 200); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    kill -0 "$pid" 2>/dev/null || fail "the program ended early"
    sleep 0.1
  done
  fail "$what did not appear within 20 s"
}
# A first start shows the welcome tour.
tour_shown() { DISPLAY=$display xdotool search --onlyvisible --name '^Welcome to Quellkey$'; }
# The tray icon is embedded once one of the program's windows sits inside trayer's.
tray_embedded() {
  local t
  for t in $(DISPLAY=$display xdotool search --class trayer); do
    DISPLAY=$display xwininfo -tree -id "$t" | grep -q '("app.quellkey.desktop" ' && return 0
  done
  return 1
}
wait_for "the tray icon" tray_embedded
wait_for "the welcome window" tour_shown
kill -0 "$pid" 2>/dev/null || fail "the program ended early"
shot="$PWD/$build/run-screenshot.png"
# The window is shown once its page has loaded; its fonts and first step still paint after
# that, slowly on a busy machine. Take the picture once two in a row are the same (10 s at most).
previous=
for _ in $(seq 1 20); do
  sleep 0.5
  DISPLAY=$display import -window root "$shot"
  current=$(md5sum <"$shot")
  [[ "$current" == "$previous" ]] && break
  previous=$current
done
echo "run: Quellkey is up (tray icon and welcome tour); screenshot of the virtual desktop saved to $shot"
