#!/bin/sh
# Runs the plan benchmark against mv and cp with interleaved repetitions and prints the medians
# and our throughput relative to the coreutils tools. Given more build dirs (before and after a
# change), it runs each build's benchmark in turn, ROUNDS times, and prints each build's figures.
# Usage: bench/plan_compare.sh [build dir] [repetitions] [other build dir...]
# Environment: ROUNDS (1), FILTER (a --benchmark_filter, all by default).
set -eu
build=${1:-build/default}
reps=${2:-5}
[ $# -ge 2 ] && shift 2 || shift $#
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for round in $(seq "${ROUNDS:-1}"); do
  n=0
  for b in "$build" "$@"; do
    n=$((n + 1))
    "$b/bench/plan_bench" --benchmark_repetitions="$reps" \
      --benchmark_enable_random_interleaving=true --benchmark_filter="${FILTER:-.}" \
      --benchmark_format=json >"$work/$n-$round.json"
  done
done
python3 - "$work" "$build" "$@" <<'PY'
import glob, json, statistics, sys
work, builds = sys.argv[1], sys.argv[2:]
def report(n, build):
    rate = {}
    for f in glob.glob(f"{work}/{n}-*.json"):
        for r in json.load(open(f))["benchmarks"]:
            if r.get("run_type") != "iteration":
                continue
            name = "/".join(p for p in r["run_name"].split("/") if not p.startswith(("iterations", "real_time", "manual_time")))
            rate.setdefault(name, []).append(r)
    def med(name, key):
        return statistics.median(x[key] for x in rate[name])
    if len(builds) > 1:
        print(f"== {build}")
    for name in sorted(rate):
        line = f"{name:32s} {med(name, 'items_per_second'):10.0f} items/s"
        if "bytes_per_second" in rate[name][0]:
            line += f"  {med(name, 'bytes_per_second') / 2**20:8.0f} MiB/s"
        print(line)
    def ratio(ours, theirs, key):
        return med(ours, key) / med(theirs, key)
    for entries in ("0", "40000"):
        ours = f"BM_ExecutePlanMove/journal_entries:{entries}"
        if ours in rate and "BM_MvMove" in rate:
            print(f"moves, journal of {entries} entries: {med(ours, 'items_per_second'):.0f} items/s, "
                  f"execute_plan / mv = {ratio(ours, 'BM_MvMove', 'items_per_second'):.2f}x")
    for synced in ("0", "1"):
        ours, cp = f"BM_ExecutePlanCopy/synced:{synced}", f"BM_CpCopy/synced:{synced}"
        if ours in rate and cp in rate:
            what = "until on disk" if synced == "1" else "page cache"
            print(f"copies ({what}): execute_plan / cp = {ratio(ours, cp, 'bytes_per_second'):.2f}x "
                  f"(target >= 0.90x)")
    load = "BM_LoadJournal/entries:1000000"
    if load in rate:
        print(f"1,000,000-entry journal ({med(load, 'journal_MB'):.0f} MB): loads in "
              f"{med(load, 'real_time') / 1000:.2f} s (target < 5 s; processor time "
              f"{med(load, 'cpu_seconds'):.2f} s), peak memory "
              f"{max(x['peak_memory_per_journal_byte'] for x in rate[load]):.2f}x its size (target < 4x)")
for n, build in enumerate(builds, 1):
    report(n, build)
PY
