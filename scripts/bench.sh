#!/usr/bin/env bash
# Runs every benchmark program that the build produced and checks each median against its
# budget in bench/budgets.tsv. Exits non-zero when a benchmark is over budget or has none.
#   bench.sh         the benchmarks (bench_*)
#   bench.sh soak    the soaks (soak_*), which run the program for most of an hour
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
kind=${1:-bench}
[[ $kind == bench || $kind == soak ]] || { echo "usage: bench.sh [soak]" >&2; exit 2; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

shopt -s nullglob
ran=0
for b in "$build"/bench/"$kind"_*; do
  [[ -x "$b" && -f "$b" ]] || continue
  name=$(basename "$b")
  echo "=== $name"
  "$b" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
       --benchmark_out="$out/$name.json" --benchmark_out_format=json
  ran=$((ran + 1))
done
((ran)) || { echo "bench: no $kind programs in $build/bench; run make build first" >&2; exit 1; }

python3 - "$out" bench/budgets.tsv <<'PY'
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
            ok = value <= budgets[name]
            over += not ok
            shown = f"{value:,.0f} ns of {budgets[name]:,.0f} ns" if unit else f"{value:,.3f} of {budgets[name]:,.3f}"
            print(f"budget: {name}: median {shown} {'ok' if ok else 'OVER BUDGET'}")
print(f"budgets: {'all held' if not (over or missing) else f'{over} over, {missing} without a budget'}")
sys.exit(1 if over or missing else 0)
PY
