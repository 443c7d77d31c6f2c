#!/usr/bin/env bash
# The native unit tests of the engine, the runtime and the program again, built with
# ThreadSanitizer in a build of their own: the session, the watcher and the windows run
# on several threads, and a data race there must fail the run.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=build-tsan
cmake -S . -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=None -DQK_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="-fsanitize=thread -O1 -g1" -DCMAKE_CXX_FLAGS="-fsanitize=thread -O1 -g1" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null

source scripts/sanitizer-lib.sh
sanitizer_build tsan "$build" keylock_unit_tests keylock_x11_keymap_tests qk_runtime_tests qk_lib_tests qk_shell_tests qk_updates_tests
targets=("${BUILT[@]}")

# A program that was not built registers a *_NOT_BUILT placeholder: leave those out.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ctest --test-dir "$build" -L unit -E '_NOT_BUILT$' --no-tests=error --output-on-failure -j "$(nproc)" >"$log" 2>&1; then
  echo "tsan: $(grep -E 'tests passed' "$log") (${targets[*]})"
else
  cat "$log"
  echo "tsan: FAILED (${targets[*]})"
  exit 1
fi
