#!/usr/bin/env bash
# Runs every benchmark program that the build declares and checks each median against its
# budget in bench/budgets.tsv. Exits non-zero when a benchmark is over budget or has none.
#   bench.sh         the benchmarks (bench_*)
#   bench.sh soak    the soaks (soak_*), which run the program for about two hours
# BUILD names the build folder (build); QK_BENCH_BUDGETS another budget file.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
budgets=${QK_BENCH_BUDGETS:-bench/budgets.tsv}
kind=${1:-bench}
[[ $kind == bench || $kind == soak ]] || { echo "usage: bench.sh [soak]" >&2; exit 2; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# The build's own list, not what lies in its folder: a program left from before a benchmark
# was renamed or removed is still there (Ninja does not delete what it no longer builds).
declared="$build/bench/programs.txt"
[[ -f $declared ]] || { echo "bench: $declared is missing; run make build first" >&2; exit 1; }
ran=0
while IFS= read -r name; do
  [[ $name == "$kind"_* ]] || continue
  b="$build/bench/$name"
  [[ -x "$b" && -f "$b" ]] || { echo "bench: $name is declared but not built in $build/bench; run make build first" >&2; exit 1; }
  echo "=== $name"
  "$b" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
       --benchmark_out="$out/$name.json" --benchmark_out_format=json
  ran=$((ran + 1))
done < "$declared"
((ran)) || { echo "bench: the build declares no $kind programs in $declared" >&2; exit 1; }

python3 - "$out" "$budgets" <<'PY'
import glob, json, sys
out, budgets_file = sys.argv[1], sys.argv[2]
budgets = {}
for line in open(budgets_file, encoding="utf-8"):
    if line.startswith("#") or not line.strip():
        continue
    name, ns, *_ = line.rstrip("\n").split("\t")
    budgets[name] = float(ns)
scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
over = missing = 0
checked, ran = set(), set()
for path in sorted(glob.glob(out + "/*.json")):
    runs = json.load(open(path))["benchmarks"]
    # A benchmark run once (a long soak fits its own figure over many steps) has no
    # aggregates: its one run is its median.
    aggregated = {b["run_name"] for b in runs if b.get("aggregate_name")}
    for b in runs:
        single = b.get("run_type") == "iteration" and b["run_name"] not in aggregated
        if b.get("aggregate_name") != "median" and not single:
            continue
        base = b["run_name"].split("/")[0]
        ran.add(base)
        if b.get("error_occurred"):
            print(f"budget: {base}: did not run to its end: {b.get('error_message', '')}")
            over += 1
            continue
        # The median real time, and the median of every counter the benchmark reports.
        measured = {base: (b["real_time"] * scale[b["time_unit"]], "ns")}
        for key, value in b.items():
            if f"{base}.{key}" in budgets and isinstance(value, (int, float)):
                measured[f"{base}.{key}"] = (float(value), "")
        budgeted = [name for name in measured if name in budgets]
        if not budgeted:
            print(f"budget: {base}: no budget in {budgets_file}")
            missing += 1
            continue
        for name in budgeted:
            value, unit = measured[name]
            ok = value <= budgets[name]  # never for NaN, the figure of nothing
            over += not ok
            checked.add(name)
            shown = f"{value:,.0f} ns of {budgets[name]:,.0f} ns" if unit else f"{value:,.3f} of {budgets[name]:,.3f}"
            print(f"budget: {name}: median {shown} {'ok' if ok else 'OVER BUDGET'}")
# The budgets of the benchmarks that ran; those of the others (the soaks' during make bench)
# are not this run's to check.
due = sorted(name for name in budgets if name.split(".")[0] in ran)
unmeasured = [name for name in due if name not in checked]
for name in unmeasured:
    print(f"budget: {name}: not measured in this run")
verdict = "all held" if not (over or missing) else f"{over} over, {missing} without a budget"
print(f"budgets: {len(checked)} of {len(due)} checked, {verdict}")
sys.exit(1 if over or missing else 0)
PY
