#!/usr/bin/env bash
# The real runtime (GTK 3 + WebKitGTK) on virtual desktops of its own: one monitor
# (Xvfb) for most tests and two monitors (Xorg with the dummy driver) for the monitor
# test. Runs `ctest -L gtk` against the build in $BUILD (default build).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD:-build}

if ! ctest --test-dir "$build" -N -L gtk 2>/dev/null | grep -q 'Total Tests: [1-9]'; then
  echo "50-gtk: no gtk tests in $build; build it first (make build)" >&2
  exit 1
fi

single=$(mktemp -d /tmp/qk-gtk-desk.XXXXXX)
dual=$(mktemp -d /tmp/qk-gtk-dual.XXXXXX)
# The tests' per-user folders (web storage, autostart entries) go here and with it.
scratch=$(mktemp -d /tmp/qk-gtk-tmp.XXXXXX)
cleanup() {
  bash scripts/vdesk.sh stop "$single" || true
  bash scripts/vdesk.sh stop "$dual" || true
  rm -rf "$single" "$dual" "$scratch"
}
trap cleanup EXIT

display=$(bash scripts/vdesk.sh start --displays 50-54 "$single")
dual_display=$(bash scripts/vdesk.sh start --monitors 2 --displays 55-59 "$dual")

# The programs under test use the first desktop's session bus, which ends with it.
DISPLAY=$display DBUS_SESSION_BUS_ADDRESS=$(cat "$single/bus") QK_TEST_DUAL_DISPLAY=$dual_display NO_AT_BRIDGE=1 \
  TMPDIR=$scratch ctest --test-dir "$build" -L gtk --no-tests=error --output-on-failure
