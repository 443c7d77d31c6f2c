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

# Wait for the window and the tray icon to be on screen.
for _ in $(seq 1 100); do
  if DISPLAY=$display xdotool search --name '^Quellkey$' >/dev/null 2>&1; then break; fi
  kill -0 "$pid" 2>/dev/null || { cat "$state/program.log" >&2; echo "run: the program ended early" >&2; exit 1; }
  sleep 0.1
done
sleep 2  # let the page paint
shot="$PWD/$build/run-screenshot.png"
DISPLAY=$display import -window root "$shot"
echo "run: screenshot of the virtual desktop saved to $shot"
