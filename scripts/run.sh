#!/usr/bin/env bash
# `make run`: starts Quellkey. Until the program's own start-up exists this is the
# runtime's demo: a panel-sized window with a page from its asset table, and a tray icon.
# With DISPLAY set it runs on that display until you quit it (tray menu or its button);
# without one it runs on a virtual desktop of its own, saves a screenshot and says where.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
program="$build/runtime/src/gtk/qk_runtime_demo"
[[ -x "$program" ]] || { echo "run: $program is missing; build it first (make build)" >&2; exit 1; }

if [[ -n "${DISPLAY:-}" ]]; then
  echo "run: starting on $DISPLAY (quit from the tray menu or the window's button)"
  exec "$program"
fi

state=$(mktemp -d /tmp/qk-run.XXXXXX)
pid=
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  bash scripts/vdesk.sh stop "$state" || true
  rm -rf "$state"
}
trap cleanup EXIT
display=$(bash scripts/vdesk.sh start "$state")
echo "run: no DISPLAY, so on a virtual desktop ($display)"
DISPLAY=$display NO_AT_BRIDGE=1 "$program" >"$state/program.log" 2>&1 &
pid=$!

fail() {
  echo "run: $1; the program's log:" >&2
  cat "$state/program.log" >&2
  exit 1
}
# wait_for DESCRIPTION COMMAND...: until COMMAND succeeds, for at most 10 s.
wait_for() {
  local what=$1; shift
  for _ in $(seq 1 100); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    kill -0 "$pid" 2>/dev/null || fail "the program ended early"
    sleep 0.1
  done
  fail "$what did not appear within 10 s"
}
window_shown() { DISPLAY=$display xdotool search --onlyvisible --name '^Quellkey$'; }
# The tray icon is embedded once one of the program's windows sits inside trayer's.
tray_embedded() {
  local t
  for t in $(DISPLAY=$display xdotool search --class trayer); do
    DISPLAY=$display xwininfo -tree -id "$t" | grep -q '("app.quellkey.desktop" ' && return 0
  done
  return 1
}
wait_for "the window" window_shown
wait_for "the tray icon" tray_embedded
sleep 0.5  # let the page paint
kill -0 "$pid" 2>/dev/null || fail "the program ended early"
shot="$PWD/$build/run-screenshot.png"
DISPLAY=$display import -window root "$shot"
echo "run: screenshot of the virtual desktop saved to $shot"
