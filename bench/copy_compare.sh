#!/bin/sh
# Copies of a run against cp, for two builds side by side (before and after a change), on the
# local disk and on a share whose client caches writes (slow_fs with the kernel's write cache,
# answering each call at once, at SHARE_RATE bytes per second each way, 0 for no limit): rounds
# interleaved by build, and the medians of each build's copy rate relative to cp on the same
# files, until in the cache (synced:0) and until on the volume (synced:1).
# Usage: bench/copy_compare.sh <build dir> [<other build dir>]
# Environment: ROUNDS (3), PLACES ("local share"), LOCAL_COPIES (50) and SHARE_COPIES (10) files
#              of COPY_MB (20) each, SHARE_RATE (0), VESK_BENCH_DIR (the local disk's scratch
#              folder).
set -eu
rounds=${ROUNDS:-3}
mb=${COPY_MB:-20}
rate=${SHARE_RATE:-0}
work=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
helper=$1/bench/slow_fs
[ -x "$helper" ] || { echo "missing $helper (needs libfuse3)" >&2; exit 1; }
mkdir -p "$work/disk" "$work/share"
options=writeback
[ "$rate" != 0 ] && options="$options rate=$rate"
# shellcheck disable=SC2086
"$helper" "$work/disk" "$work/share" 0 rw $options &
server=$!
for _ in $(seq 100); do mountpoint -q "$work/share" && break; sleep 0.05; done
mountpoint -q "$work/share" || { echo "slow_fs did not mount" >&2; exit 1; }

for round in $(seq "$rounds"); do
  for build in "$@"; do
    for place in ${PLACES:-local share}; do
      if [ $place = share ]; then dir=$work/share copies=${SHARE_COPIES:-10}
      else dir=${VESK_BENCH_DIR:-$work} copies=${LOCAL_COPIES:-50}; fi
      VESK_BENCH_DIR=$dir VESK_BENCH_COPIES=$copies VESK_BENCH_COPY_MB=$mb \
        "$build/bench/plan_bench" --benchmark_filter=Copy --benchmark_format=json \
        >"$work/$round-$(echo "$build" | tr / _)-$place.json"
    done
  done
done

python3 - "$work" "$@" <<'PY'
import glob, json, statistics, sys
work, builds = sys.argv[1], sys.argv[2:]
def rates(build, place, name):
    out = []
    for f in glob.glob(f"{work}/*-{build.replace('/', '_')}-{place}.json"):
        for r in json.load(open(f))["benchmarks"]:
            if r.get("run_type") == "iteration" and r["run_name"].split("/")[0] == name.split("/")[0] \
                    and r["run_name"].split("/")[1] == name.split("/")[1]:
                out.append(r["bytes_per_second"])
    return out
for place in ("local", "share"):
    for synced in ("synced:0", "synced:1"):
        for build in builds:
            ours = rates(build, place, f"BM_ExecutePlanCopy/{synced}")
            cp = rates(build, place, f"BM_CpCopy/{synced}")
            if not ours or not cp:
                continue
            print(f"{place:5s} {synced}  {build:32s} run {statistics.median(ours) / 2**20:7.0f} MiB/s"
                  f"  cp {statistics.median(cp) / 2**20:7.0f} MiB/s"
                  f"  run / cp = {statistics.median(ours) / statistics.median(cp):.2f}x")
PY
