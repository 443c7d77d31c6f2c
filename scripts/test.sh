#!/usr/bin/env bash
# Runs every test tier in scripts/tiers/ in order and closes with one summary line.
# A tier is a script that exits 0 when all its tests pass; it prints its own summary.
set -uo pipefail
cd "$(dirname "$0")/.."

passed=0 failed=0 failed_names=()
for tier in scripts/tiers/*.sh; do
  name=$(basename "$tier" .sh)
  echo "=== tier $name"
  start=$SECONDS
  if bash "$tier"; then
    passed=$((passed + 1))
    echo "=== tier $name: passed in $((SECONDS - start)) s"
  else
    failed=$((failed + 1))
    failed_names+=("$name")
    echo "=== tier $name: FAILED in $((SECONDS - start)) s"
  fi
done

((failed)) && echo "failed tiers: ${failed_names[*]}"
echo "tiers: $passed passed, $failed failed"
((failed == 0))
