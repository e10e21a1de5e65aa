#!/usr/bin/env bash
# Reads 500 small OP-Atom files (half picture, half sound) in one process through our reader and
# with `mediainfo --Output=XML` on the same folder, several times each, and prints the medians
# and their ratio. Usage: bench/compare_mediainfo.sh [build dir] [runs]
set -euo pipefail

build=${1:-build/default}
runs=${2:-5}
reader="$build/bench/mxf_read"
folder="$build/bench-mxf-files"
[[ -x "$reader" ]] || { echo "missing $reader: build the default preset first" >&2; exit 1; }
command -v mediainfo >/dev/null || { echo "mediainfo is not installed" >&2; exit 1; }

make_file() {
    local i=$1 out
    if (( i % 2 == 0 )); then
        out="$folder/clip$(printf %04d "$i")_V01.$(printf %08x "$i").mxf"
        ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i color=c=gray:s=640x360:r=25 \
            -frames:v 2 -c:v dnxhd -profile:v dnxhr_lb -pix_fmt yuv422p \
            -metadata material_package_name="SHOW_A_240115_$i" -timecode 10:00:00:00 \
            -f mxf_opatom "$out.part"
    else
        out="$folder/clip$(printf %04d "$i")_A01.$(printf %08x "$i").mxf"
        ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i anullsrc=r=48000:cl=mono \
            -af atrim=end_sample=3840 -c:a pcm_s16le \
            -metadata material_package_name="SHOW_A_240115_$i" -timecode 10:00:00:00 \
            -f mxf_opatom "$out.part"
    fi
    mv "$out.part" "$out"
}
export -f make_file
export folder

mkdir -p "$folder"
if (( $(find "$folder" -name '*.mxf' | wc -l) != 500 )); then
    echo "making 500 OP-Atom files in $folder ..."
    rm -f "$folder"/*
    seq 0 499 | xargs -P 3 -I{} bash -c 'make_file {}'
fi

# Wall time and processor time (user + system) of one command, in milliseconds. On a busy
# machine the processor time is the steadier of the two.
measure() {
    local TIMEFORMAT='%3R %3U %3S'
    { time "$@" >/dev/null 2>&1; } 2>&1 | awk '{printf "%d %d\n", $1 * 1000, ($2 + $3) * 1000}'
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

ours_wall=() ours_cpu=() theirs_wall=() theirs_cpu=()
for ((r = 0; r < runs; r++)); do
    read -r wall cpu < <(measure "$reader" --quiet "$folder")
    ours_wall+=("$wall"); ours_cpu+=("$cpu")
    read -r wall cpu < <(measure mediainfo --Output=XML "$folder")
    theirs_wall+=("$wall"); theirs_cpu+=("$cpu")
done
"$reader" --quiet "$folder"
report() {
    local what=$1 ours theirs
    local -n a=$2 b=$3
    ours=$(printf '%s\n' "${a[@]}" | median)
    theirs=$(printf '%s\n' "${b[@]}" | median)
    echo "$what, runs: $runs; our reader (ms): ${a[*]}; mediainfo (ms): ${b[*]}"
    echo "$what median: our reader ${ours} ms, mediainfo ${theirs} ms"
    awk -v a="$ours" -v b="$theirs" -v w="$what" 'BEGIN {printf "%s: mediainfo / our reader: %.1fx\n", w, b / (a > 0 ? a : 1)}'
}
report "wall time" ours_wall theirs_wall
report "processor time" ours_cpu theirs_cpu
