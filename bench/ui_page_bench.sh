#!/usr/bin/env bash
# Runs bench/ui_page_bench.js under Xvfb against the demo program of the end-to-end tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VESK_BUILD:-$root/build/default}
export VESK_E2E_DEMO=${VESK_E2E_DEMO:-$build/tests/e2e/vesk_e2e_demo}
export VESK_E2E_OUT=${VESK_E2E_OUT:-$build/bench}
export NODE_PATH=$root/node_modules
export GSETTINGS_BACKEND=memory WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
[ -x "$VESK_E2E_DEMO" ] || { echo "build first: $VESK_E2E_DEMO is missing" >&2; exit 1; }
exec xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" node "$root/bench/ui_page_bench.js"
