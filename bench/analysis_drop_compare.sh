#!/usr/bin/env bash
# Many folders dropped at once, two builds side by side in one run. For each case (50 folders of
# 200 files at once, one folder of 10,000, and a 200-file folder dropped 100 ms after a
# 20,000-file one), on the local disk and on slow_fs (a FUSE volume answering each call after
# [delay] microseconds), under soft open-file limits of 256 and 1,024, each build's
# analysis_drop runs in a process of its own, one build right after the other.
#
#   bench/analysis_drop_compare.sh <build dir A> <build dir B> [delay us] [rounds]
#
# The media (40,200 hard links to two small OP-Atom files) goes to $TMPDIR and is removed after.
set -euo pipefail

a=${1:?build dir A}
b=${2:?build dir B}
delay=${3:-1000}
rounds=${4:-1}
for build in "$a" "$b"; do
    [[ -x "$build/bench/analysis_drop" ]] || { echo "missing $build/bench/analysis_drop" >&2; exit 1; }
done
[[ -x "$b/bench/slow_fs" ]] || { echo "missing $b/bench/slow_fs (needs libfuse3)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-drop-XXXXXX")
slow_pid=""
cleanup() {
    if [[ -n $slow_pid ]]; then
        kill "$slow_pid" 2>/dev/null || true
        wait "$slow_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

"$b/bench/analysis_drop" make "$work/media"
mkdir "$work/mnt"
"$b/bench/slow_fs" "$work/media" "$work/mnt" "$delay" &
slow_pid=$!
for _ in $(seq 200); do mountpoint -q "$work/mnt" && break; sleep 0.05; done
mountpoint -q "$work/mnt" || { echo "slow_fs did not mount" >&2; exit 1; }

echo "A = $a"
echo "B = $b"
echo "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); slow volume: ${delay} us per call"
for volume in local slow; do
    media=$work/media
    [[ $volume == slow ]] && media=$work/mnt
    for case in drop one fair; do
        [[ $case == fair && $volume == local ]] && continue
        # The first pass over a tree is slower, whichever build makes it: one untimed pass first.
        "$b/bench/analysis_drop" "$case" "$media" >/dev/null
        for limit in 256 1024; do
            for round in $(seq "$rounds"); do
                # Each build goes first in every other round.
                order="A B"
                (( round % 2 == 0 )) && order="B A"
                for build in $order; do
                    dir=$a
                    [[ $build == B ]] && dir=$b
                    printf '%-5s %s  ' "$volume" "$build"
                    (ulimit -Sn "$limit" && exec "$dir/bench/analysis_drop" "$case" "$media")
                done
            done
        done
    done
done
