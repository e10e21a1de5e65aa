#!/usr/bin/env bash
# Drop to Ready for a folder of FILES (default 2,000) OP-Atom files in the real window, against
# `pipeline::analyze` alone on the same files; prints both medians and their ratio.
# Needs build/default (make test or make bench) and starts Xvfb.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VESK_BUILD:-$root/build/default}
files=${FILES:-2000}
export VESK_APP=${VESK_APP:-$build/app/vesk}
export VESK_E2E_OUT=${VESK_E2E_OUT:-$build/bench}
export NODE_PATH=$root/node_modules
export GSETTINGS_BACKEND=memory WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
fixture=$build/tests/e2e/vesk_e2e_fixture
for f in "$VESK_APP" "$fixture" "$build/bench/ui_drop_bench"; do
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
window=$(xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" node "$root/bench/ui_drop_bench.js" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["median_ms"])')
python3 - "$files" "$analyze" "$window" <<'PY'
import sys
files, analyze, window = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
print(f"{files} files: pipeline::analyze median {analyze:.1f} ms; drop to Ready in the window "
      f"median {window:.1f} ms; ratio {window / analyze:.2f}")
PY
