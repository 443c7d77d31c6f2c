#!/usr/bin/env bash
# End to end as a user: the program binary on virtual desktops of its own (one monitor on
# Xvfb, two on the Xorg dummy driver), each case with fresh per-user folders, driven with
# real X pointer and key events and read back from the screen, the accessibility bus, a
# recording X client and the per-user files. Pictures and logs go to $BUILD/e2e.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD:-build}
# Debian's python with Debian's modules (pyatspi, Xlib), whatever python comes first on PATH.
exec /usr/bin/python3 e2e/run.py --build "$build" "$@"
