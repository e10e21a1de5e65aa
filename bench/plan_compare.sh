#!/bin/sh
# Runs the plan benchmark against mv and cp with interleaved repetitions and prints the medians
# and our throughput relative to the coreutils tools.
# Usage: bench/plan_compare.sh [build dir] [repetitions]
set -eu
build=${1:-build/default}
reps=${2:-5}
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$build/bench/plan_bench" --benchmark_repetitions="$reps" \
  --benchmark_enable_random_interleaving=true --benchmark_format=json >"$json"
python3 - "$json" <<'PY'
import json, statistics, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
rate = {}
for r in runs:
    if r.get("run_type") != "iteration":
        continue
    rate.setdefault(r["run_name"].split("/")[0], []).append(r)
def med(name, key):
    return statistics.median(x[key] for x in rate[name])
for name in rate:
    line = f"{name:22s} {med(name, 'items_per_second'):12.0f} items/s"
    if "bytes_per_second" in rate[name][0]:
        line += f"  {med(name, 'bytes_per_second') / 2**20:10.0f} MiB/s"
    print(line)
print(f"moves: execute_plan / mv = {med('BM_ExecutePlanMove', 'items_per_second') / med('BM_MvMove', 'items_per_second'):.2f}x")
print(f"copies: execute_plan / cp = {med('BM_ExecutePlanCopy', 'bytes_per_second') / med('BM_CpCopy', 'bytes_per_second'):.2f}x (target >= 0.90x)")
PY
