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

# Only the unit-test programs (and what they link); the real program and the display
# tiers' programs are not needed here.
available=$(cmake --build "$build" --target help | sed -n 's/^\([A-Za-z0-9_]*\): .*/\1/p')
targets=()
for t in keylock_unit_tests keylock_x11_keymap_tests qk_runtime_tests qk_lib_tests qk_shell_tests qk_updates_tests; do
  grep -qx "$t" <<<"$available" && targets+=("$t")
done
if ((${#targets[@]} == 0)); then
  echo "tsan: no unit-test programs to build" >&2
  exit 1
fi
build_log=$(mktemp)
if ! cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" >"$build_log" 2>&1; then
  # Only the end: the first error and what led to it.
  tail -n 60 "$build_log"
  rm -f "$build_log"
  echo "tsan: the sanitizer build failed" >&2
  exit 1
fi
rm -f "$build_log"

# A program that was not built registers a *_NOT_BUILT placeholder: leave those out.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ctest --test-dir "$build" -L unit -E '_NOT_BUILT$' --output-on-failure -j "$(nproc)" >"$log" 2>&1; then
  echo "tsan: $(grep -E 'tests passed' "$log") (${targets[*]})"
else
  cat "$log"
  echo "tsan: FAILED (${targets[*]})"
  exit 1
fi
