#!/bin/sh
# The journal load of two builds of the plan benchmark (for example before and after a change),
# run in turns so both see the same machine, with the medians side by side: the load's time and
# processor time, and its peak memory against the journal's size.
# Usage: bench/journal_load_compare.sh <plan_bench A> <plan_bench B> [rounds]
set -eu
a=$1
b=$2
rounds=${3:-3}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
i=0
while [ "$i" -lt "$rounds" ]; do
  for side in a b; do
    eval bin=\$$side
    "$bin" --benchmark_filter=BM_LoadJournal --benchmark_format=json >"$out/$side.$i.json"
  done
  i=$((i + 1))
done
python3 - "$out" "$a" "$b" <<'PY'
import glob, json, os, statistics, sys
out, names = sys.argv[1], {"a": sys.argv[2], "b": sys.argv[3]}
runs = {}
for path in sorted(glob.glob(os.path.join(out, "*.json"))):
    side = os.path.basename(path).split(".")[0]
    for r in json.load(open(path))["benchmarks"]:
        if r.get("run_type") == "iteration" and "error_occurred" not in r:
            entries = r["run_name"].split("entries:")[1].split("/")[0]
            runs.setdefault((int(entries), side), []).append(r)
for side, name in names.items():
    print(f"{side}: {name}")
print(f"{'entries':>9} {'side':>4} {'journal MB':>10} {'load s':>7} {'cpu s':>6} {'peak MB':>8} {'peak/size':>9}")
for entries in sorted({e for e, _ in runs}):
    row = {}
    for side in ("a", "b"):
        rs = runs.get((entries, side))
        if not rs:
            continue
        row[side] = (statistics.median(r["real_time"] for r in rs) / 1000,
                     statistics.median(r["cpu_seconds"] for r in rs),
                     statistics.median(r["peak_MB"] for r in rs),
                     statistics.median(r["peak_memory_per_journal_byte"] for r in rs))
        t, c, p, q = row[side]
        print(f"{entries:>9} {side:>4} {rs[0]['journal_MB']:>10.0f} {t:>7.2f} {c:>6.2f} {p:>8.0f} {q:>9.2f}")
    if len(row) == 2:
        print(f"{'':>9} b/a  {'':>10} {row['b'][0] / row['a'][0]:>7.2f} "
              f"{row['b'][1] / row['a'][1]:>6.2f} {row['b'][2] / row['a'][2]:>8.2f}")
PY
