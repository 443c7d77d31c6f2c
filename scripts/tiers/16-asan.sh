#!/usr/bin/env bash
# The native unit tests again, built with AddressSanitizer and UndefinedBehaviorSanitizer
# in a build of their own: a use after free, an overflow, a leak or undefined behaviour
# anywhere in the engine, the runtime or the program stops the run at its first report.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=build-asan
jobs=$(nproc)
# GCC's maybe-uninitialized analysis misfires on sanitizer-instrumented code (it flags a
# std::variant's destructor here); the plain builds keep the warning as an error.
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -O1 -g1 -Wno-maybe-uninitialized"
cmake -S . -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=None -DQK_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null

source scripts/sanitizer-lib.sh
sanitizer_build asan "$build" keylock_unit_tests keylock_x11_keymap_tests qk_runtime_tests qk_port_headless_tests qk_config_tests \
  qk_lib_tests qk_shell_tests qk_updates_tests qk_base_tests
targets=("${BUILT[@]}")

# abort_on_error: a report ends the test program at once and fails its test, never a
# line in a log that a passing run would hide.
export ASAN_OPTIONS="abort_on_error=1 halt_on_error=1 detect_leaks=1 detect_stack_use_after_return=1 strict_string_checks=1 ${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="abort_on_error=1 halt_on_error=1 print_stacktrace=1 ${UBSAN_OPTIONS:-}"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# A program that was not built registers a *_NOT_BUILT placeholder: leave those out.
if ctest --test-dir "$build" -L unit -E '_NOT_BUILT$' --no-tests=error --output-on-failure -j "$jobs" >"$log" 2>&1; then
  echo "asan: $(grep -E 'tests passed' "$log") (${targets[*]})"
else
  cat "$log"
  echo "asan: FAILED (${targets[*]})"
  exit 1
fi
