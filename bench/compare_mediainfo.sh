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

# Wall time of one command in milliseconds.
time_ms() {
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    echo $(( (end - start) / 1000000 ))
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

ours=()
theirs=()
for ((r = 0; r < runs; r++)); do
    ours+=("$(time_ms "$reader" --quiet "$folder")")
    theirs+=("$(time_ms mediainfo --Output=XML "$folder")")
done
"$reader" --quiet "$folder"
ours_median=$(printf '%s\n' "${ours[@]}" | median)
theirs_median=$(printf '%s\n' "${theirs[@]}" | median)
echo "runs: $runs; our reader (ms): ${ours[*]}; mediainfo (ms): ${theirs[*]}"
echo "median: our reader ${ours_median} ms, mediainfo ${theirs_median} ms"
awk -v a="$ours_median" -v b="$theirs_median" 'BEGIN {printf "mediainfo / our reader: %.1fx\n", b / a}'
