#!/bin/sh
# Copies of a run against cp, for builds side by side (before and after a change), on the local
# disk and on shares whose client caches writes (slow_fs with the kernel's write cache, answering
# each request after DELAY_MS, at SHARE_RATE bytes per second each way, 0 for no limit); the
# copies onto a share read their sources from the local disk, as from a card. Rounds are
# interleaved by delay and build, and run and cp take turns in a random order; printed are the
# medians of each build's copy rate and of cp's on the same files, until the tool has returned
# (synced:0) and until on the volume (synced:1).
# Usage: bench/copy_compare.sh <build dir> [<other build dir>...]
# Environment: ROUNDS (3), PLACES ("local share"), DELAYS_MS ("0": one share per delay, in
#              milliseconds per request), LOCAL_COPIES (50) and SHARE_COPIES (8) files of COPY_MB
#              (20) each, SHARE_RATE (0), FILTER (Copy: the benchmarks run, Copy/synced:0 for
#              the first only), VESK_BENCH_DIR (the local disk's scratch folder).
set -eu
rounds=${ROUNDS:-3}
mb=${COPY_MB:-20}
rate=${SHARE_RATE:-0}
delays=${DELAYS_MS:-0}
local_dir=${VESK_BENCH_DIR:-}
work=$(mktemp -d)
[ -n "$local_dir" ] || local_dir=$work
servers=
cleanup() {
  for s in $servers; do kill "$s" 2>/dev/null && wait "$s" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
helper=$1/bench/slow_fs
[ -x "$helper" ] || { echo "missing $helper (needs libfuse3)" >&2; exit 1; }
options=writeback
[ "$rate" != 0 ] && options="$options rate=$rate"
case " ${PLACES:-local share} " in *" share "*)
  for d in $delays; do
    mkdir -p "$work/disk-$d" "$work/share-$d"
    # shellcheck disable=SC2086
    "$helper" "$work/disk-$d" "$work/share-$d" "$(awk "BEGIN { print int($d * 1000) }")" rw \
      $options &
    servers="$servers $!"
    for _ in $(seq 100); do mountpoint -q "$work/share-$d" && break; sleep 0.05; done
    mountpoint -q "$work/share-$d" || { echo "slow_fs did not mount" >&2; exit 1; }
  done
esac

n=0
for _ in $(seq "$rounds"); do
  for place in ${PLACES:-local share}; do
    [ "$place" = share ] && ds=$delays || ds=-
    for d in $ds; do
      for build in "$@"; do
        n=$((n + 1))
        if [ "$place" = share ]; then
          dir=$work/share-$d copies=${SHARE_COPIES:-8} where=share-$d
        else
          dir=$local_dir copies=${LOCAL_COPIES:-50} where=local
        fi
        VESK_BENCH_DIR=$dir VESK_BENCH_SOURCE_DIR=$local_dir VESK_BENCH_COPIES=$copies \
          VESK_BENCH_COPY_MB=$mb "$build/bench/plan_bench" --benchmark_filter="${FILTER:-Copy}" \
          --benchmark_enable_random_interleaving=true --benchmark_format=json \
          >"$work/$n.json"
        echo "$where $build" >"$work/$n.what"
      done
    done
  done
done

python3 - "$work" "$delays" "$@" <<'PY'
import glob, json, statistics, sys
work, delays, builds = sys.argv[1], sys.argv[2].split(), sys.argv[3:]
runs = {}
for f in glob.glob(f"{work}/*.json"):
    where, build = open(f[:-5] + ".what").read().split(maxsplit=1)
    for r in json.load(open(f))["benchmarks"]:
        if r.get("run_type") == "iteration":
            name, synced = r["run_name"].split("/")[:2]
            runs.setdefault((where, build.strip(), name, synced), []).append(r["bytes_per_second"])
for where in ["local"] + [f"share-{d}" for d in delays]:
    for synced in ("synced:0", "synced:1"):
        for build in builds:
            ours = runs.get((where, build, "BM_ExecutePlanCopy", synced))
            cp = runs.get((where, build, "BM_CpCopy", synced))
            if not ours or not cp:
                continue
            label = where if where == "local" else f"{where.split('-')[1]} ms"
            print(f"{label:6s} {synced}  {build:28s} run {statistics.median(ours) / 2**20:7.1f} MiB/s"
                  f"  cp {statistics.median(cp) / 2**20:7.1f} MiB/s"
                  f"  run / cp = {statistics.median(ours) / statistics.median(cp):.2f}x"
                  f"  ({len(ours)} and {len(cp)} copies of the set)")
PY
