#!/usr/bin/env bash
# Runs every benchmark program that the build produced.
set -euo pipefail
cd "$(dirname "$0")/.."
shopt -s nullglob
for b in build/bench/bench_*; do
  [[ -x "$b" ]] || continue
  echo "=== $(basename "$b")"
  "$b" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
done
