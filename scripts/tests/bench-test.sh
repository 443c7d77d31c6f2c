#!/usr/bin/env bash
# scripts/bench.sh against fake build folders: which programs it runs, and what it says of
# the budgets. The fake benchmark programs write the JSON that Google Benchmark writes, with
# the figures each case gives them; nothing is measured.
set -uo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/qk-bench-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

passed=0 failed=0 case_name='' case_failed=0
fail() { echo "  FAIL $case_name: $*"; case_failed=1; }

budgets=$work/budgets.tsv
printf '# benchmark\tbudget\twhy\nBM_Fast\t2000\ta budget in ns\nBM_Soak.a_mb\t0.1\tone counter\nBM_Soak.b_mb\t0.1\tanother\n' >"$budgets"

# fake_program FOLDER NAME JSON-BENCHMARKS: a program that writes the given list of runs to
# its --benchmark_out file, and marks in ran.log that it ran.
fake_program() {
  cat >"$1/$2" <<F
#!/usr/bin/env bash
echo $2 >>"$work/ran.log"
for a; do [[ \$a == --benchmark_out=* ]] && out=\${a#--benchmark_out=}; done
printf '%s' '{"benchmarks": $3}' >"\$out"
F
  chmod +x "$1/$2"
}

fast() {  # fast NS: the median line of BM_Fast
  echo "{\"run_name\": \"BM_Fast\", \"run_type\": \"aggregate\", \"aggregate_name\": \"median\", \"real_time\": $1, \"time_unit\": \"ns\"}"
}
soak() {  # soak EXTRA-FIELDS: the one run of BM_Soak
  echo "{\"run_name\": \"BM_Soak\", \"run_type\": \"iteration\", \"real_time\": 3000, \"time_unit\": \"s\"$1}"
}

# A build folder with the given programs declared, and a program left from an earlier build.
new_build() {
  build=$work/build-$case_name
  mkdir -p "$build/bench"
  printf '%s\n' "$@" >"$build/bench/programs.txt"
  fake_program "$build/bench" bench_renamed_long_ago '[]'
  rm -f "$work/ran.log"
}

run_bench() {  # run_bench [soak]
  status=0
  output=$(BUILD=$build QK_BENCH_BUDGETS=$budgets bash "$repo/scripts/bench.sh" "$@" 2>&1) || status=$?
}
expect_status() { ((status == $1)) || fail "exit status $status, expected $1; output:"$'\n'"$output"; }
expect_line() { grep -qxF -- "$1" <<<"$output" || fail "no line '$1' in:"$'\n'"$output"; }
expect_ran() {  # the programs that ran, in order
  local ran want=${*:+$* }
  ran=$(cat "$work/ran.log" 2>/dev/null | tr '\n' ' ')
  [[ $ran == "$want" ]] || fail "ran '$ran', expected '$want'"
  rm -f "$work/ran.log"
}

case_only_declared_programs_run() {
  new_build bench_fast soak_memory
  fake_program "$build/bench" bench_fast "[$(fast 1500)]"
  fake_program "$build/bench" soak_memory "[$(soak ', "a_mb": 0.01, "b_mb": 0.02')]"
  run_bench
  expect_status 0
  expect_ran bench_fast
  expect_line "budget: BM_Fast: median 1,500 ns of 2,000 ns ok"
  expect_line "budgets: 1 of 1 checked, all held"
  run_bench soak
  expect_status 0
  expect_ran soak_memory
  expect_line "budgets: 2 of 2 checked, all held"
}

case_declared_but_not_built() {
  new_build bench_fast
  run_bench
  expect_status 1
  expect_line "bench: bench_fast is declared but not built in $build/bench; run make build first"
}

case_no_list_of_programs() {
  new_build bench_fast
  rm "$build/bench/programs.txt"
  run_bench
  expect_status 1
  expect_line "bench: $build/bench/programs.txt is missing; run make build first"
  expect_ran
}

# A soak told to measure only some of its figures holds what it measured, and says how many
# of its budgets that was.
case_budgets_left_unmeasured_are_counted() {
  new_build soak_memory
  fake_program "$build/bench" soak_memory "[$(soak ', "a_mb": 0.01')]"
  run_bench soak
  expect_status 0
  expect_line "budget: BM_Soak.b_mb: not measured in this run"
  expect_line "budgets: 1 of 2 checked, all held"
}

case_over_budget_and_not_a_number_fail() {
  new_build soak_memory
  fake_program "$build/bench" soak_memory "[$(soak ', "a_mb": 0.2, "b_mb": NaN')]"
  run_bench soak
  expect_status 1
  expect_line "budget: BM_Soak.a_mb: median 0.200 of 0.100 OVER BUDGET"
  expect_line "budget: BM_Soak.b_mb: median nan of 0.100 OVER BUDGET"
  expect_line "budgets: 2 of 2 checked, 2 over, 0 without a budget"
}

case_a_run_that_failed_fails() {
  new_build soak_memory
  fake_program "$build/bench" soak_memory "[$(soak ', "error_occurred": true, "error_message": "tray: the lock did not start"')]"
  run_bench soak
  expect_status 1
  expect_line "budget: BM_Soak: did not run to its end: tray: the lock did not start"
  expect_line "budgets: 0 of 2 checked, 1 over, 0 without a budget"
}

for c in only_declared_programs_run declared_but_not_built no_list_of_programs budgets_left_unmeasured_are_counted \
         over_budget_and_not_a_number_fail a_run_that_failed_fails; do
  case_name=$c case_failed=0
  "case_$c"
  if ((case_failed)); then failed=$((failed + 1)); else passed=$((passed + 1)); echo "  ok $c"; fi
done

echo "bench runner: $passed passed, $failed failed"
((failed == 0 && passed > 0))
