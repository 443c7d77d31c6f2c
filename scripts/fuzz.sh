#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/targets/ with clang, ASan and UBSan in a build of
# their own (the normal g++ build is not touched) and runs each for a fixed time, all at
# once (each fuzzes on one core),
# starting from its seed corpus in fuzz/corpus/<name>/ and its dictionary in
# fuzz/dict/<name>.dict when there is one. Any crash, leak, sanitizer report or
# time-out fails the run; the input that caused it is kept in $build/fuzz-artifacts/.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-300}
shift || true
build=${FUZZ_BUILD:-build-fuzz}

cmake -S . -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQK_FUZZ=ON -DQK_BUILD_TESTS=OFF -DQK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzz_targets >/dev/null

if (($#)); then
  names=("$@")
else
  names=()
  for source in fuzz/targets/*.cpp; do names+=("$(basename "$source" .cpp)"); done
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1 ${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1 ${UBSAN_OPTIONS:-}"
mkdir -p "$build/fuzz-artifacts"
failed=()
started=() pids=()
for name in "${names[@]}"; do
  seeds="fuzz/corpus/$name"
  if [[ ! -d "$seeds" ]]; then
    echo "fuzz: $name has no seed corpus in $seeds" >&2
    failed+=("$name")
    continue
  fi
  # New inputs go to a working corpus in the build; the committed seeds stay as they are.
  work="$build/fuzz-corpus/$name"
  mkdir -p "$work"
  args=(-max_total_time="$seconds" -timeout=20 -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$name-")
  [[ -f "fuzz/dict/$name.dict" ]] && args+=(-dict="fuzz/dict/$name.dict")
  "$build/fuzz/fuzz_$name" "${args[@]}" "$work" "$seeds" >"$build/fuzz-$name.log" 2>&1 &
  started+=("$name") pids+=($!)
done

for i in "${!started[@]}"; do
  name=${started[$i]}
  log="$build/fuzz-$name.log"
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz: $name: ${seconds} s, ${runs:-?} inputs, no failure"
  else
    tail -n 60 "$log"
    echo "fuzz: $name FAILED (log $log; inputs in $build/fuzz-artifacts/)"
    failed+=("$name")
  fi
done

if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]}"
  exit 1
fi
