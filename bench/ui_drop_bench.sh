#!/usr/bin/env bash
# A folder of FILES (default 2,000) OP-Atom files in the real window: drop to Ready drawn on
# screen against `pipeline::analyze` alone on the same files (medians and their ratio), the
# longest time without a frame (page and GTK main loop), one key in the Prefix field to the new
# names on screen, switches between two jobs, and the peak memory of the program and its web process.
# Needs build/default (make test or make bench) and starts Xvfb.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VESK_BUILD:-$root/build/default}
files=${FILES:-2000}
export VESK_APP=${VESK_APP:-$build/app/vesk}
export VESK_E2E_OUT=${VESK_E2E_OUT:-$build/bench}
export NODE_PATH=$root/node_modules
export GSETTINGS_BACKEND=memory WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
# A large job takes longer than an end-to-end test may.
export VESK_E2E_WATCHDOG_S=${VESK_E2E_WATCHDOG_S:-900}
fixture=$build/tests/e2e/vesk_e2e_fixture
export VESK_PING=${VESK_PING:-$build/bench/vesk_ui_ping}
for f in "$VESK_APP" "$fixture" "$build/bench/ui_drop_bench" "$VESK_PING"; do
  [ -x "$f" ] || { echo "build first: $f is missing" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-drop.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$fixture" klv "$work/media" "$files"
export VESK_DROP_DIR=$work/media

analyze=$("$build/bench/ui_drop_bench" --benchmark_repetitions=7 --benchmark_report_aggregates_only=true \
  --benchmark_format=json | python3 -c '
import json, sys
runs = json.load(sys.stdin)["benchmarks"]
print(next(r["real_time"] for r in runs if r.get("aggregate_name") == "median"))')
window=$(xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" node "$root/bench/ui_drop_bench.js")
python3 - "$files" "$analyze" "$window" <<'PY'
import json, sys
files, analyze, w = int(sys.argv[1]), float(sys.argv[2]), json.loads(sys.argv[3])
window = w["median_ms"]
print(f"{files} files: pipeline::analyze median {analyze:.1f} ms; drop to Ready drawn in the "
      f"window median {window:.1f} ms; ratio {window / analyze:.2f}")
print(f"  longest without a frame while dropping: page {w['page_gap_max_ms']:.0f} ms, "
      f"GTK main loop {w['loop_gap_max_ms']:.0f} ms")
print(f"  one key in Prefix to the new names on screen: median {w['key_median_ms']:.1f} ms")
print(f"  switch between two jobs to the next frame: median {w['switch_median_ms']:.1f} ms; "
      f"longest without a frame: page {w['switch_page_gap_ms']:.0f} ms, "
      f"main loop {w['switch_loop_gap_ms']:.0f} ms")
total = w["peak_program_mib"] + w["peak_web_mib"]
print(f"  peak memory with the job shown: program {w['peak_program_mib']:.0f} MiB + web process "
      f"{w['peak_web_mib']:.0f} MiB = {total:.0f} MiB")
PY
