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
    name = "/".join(p for p in r["run_name"].split("/") if not p.startswith(("iterations", "real_time")))
    rate.setdefault(name, []).append(r)
def med(name, key):
    return statistics.median(x[key] for x in rate[name])
for name in sorted(rate):
    line = f"{name:32s} {med(name, 'items_per_second'):10.0f} items/s"
    if "bytes_per_second" in rate[name][0]:
        line += f"  {med(name, 'bytes_per_second') / 2**20:8.0f} MiB/s"
    print(line)
def ratio(ours, theirs, key):
    return med(ours, key) / med(theirs, key)
print(f"moves: execute_plan / mv = {ratio('BM_ExecutePlanMove', 'BM_MvMove', 'items_per_second'):.2f}x")
for synced in ("0", "1"):
    r = ratio(f"BM_ExecutePlanCopy/synced:{synced}", f"BM_CpCopy/synced:{synced}", "bytes_per_second")
    what = "until on disk" if synced == "1" else "page cache"
    print(f"copies ({what}): execute_plan / cp = {r:.2f}x (target >= 0.90x)")
PY
