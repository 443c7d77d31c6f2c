#!/usr/bin/env bash
# The keyboard lock on a real X server: a private Xvfb, driven with xdotool.
set -uo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build}
source scripts/xvfb-lib.sh

if [[ ! -x $BUILD/keylock/tests/x11/keylock_x11_tests ]]; then
  echo "x11: $BUILD/keylock/tests/x11/keylock_x11_tests is not built (run make build)"
  exit 1
fi

xvfb_start 40 49 || exit 1
trap xvfb_stop EXIT

log=$(mktemp /tmp/keylock-x11.XXXXXX.log)
ctest --test-dir "$BUILD" -L x11 --no-tests=error --output-on-failure >"$log" 2>&1
rc=$?
if ((rc != 0)); then cat "$log"; fi
summary=$(grep -E '^[0-9]+% tests passed' "$log" || echo "no tests ran")
rm -f "$log"
echo "x11 (DISPLAY=$DISPLAY): $summary"
exit $rc
