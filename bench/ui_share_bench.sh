#!/usr/bin/env bash
# A job of FILES (default 200) OP-Atom files on a share that answers after DELAY_US (default
# 20,000: 20 ms) per call, in the real window, for the program BASELINE (when given) and this
# build's, in one run: one key in Prefix to the first row's new name on screen, for a local job and
# the share's job (medians), and the GTK main loop's longest wait while the share does not answer
# for a key in Prefix, a click on another job and a drop from the share. Needs build/default (with
# FUSE) and starts Xvfb.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VESK_BUILD:-$root/build/default}
files=${FILES:-200}
delay=${DELAY_US:-20000}
export VESK_E2E_OUT=${VESK_E2E_OUT:-$build/bench}
export NODE_PATH=$root/node_modules
export GSETTINGS_BACKEND=memory WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
fixture=$build/tests/e2e/vesk_e2e_fixture
server=$build/tests/vesk_slow_fs
export VESK_PING=${VESK_PING:-$build/bench/vesk_ui_ping}
for f in "$build/app/vesk" "$fixture" "$server" "$VESK_PING"; do
  [ -x "$f" ] || { echo "build first: $f is missing" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-share.XXXXXX")
pid=
cleanup() {
  if [ -n "$pid" ]; then kill -USR2 "$pid" 2>/dev/null || true; kill "$pid" 2>/dev/null || true; wait "$pid" || true; fi
  umount -l "$work/share" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
"$fixture" klv "$work/media/card" "$files"
"$fixture" klv "$work/local" "$files"
mkdir -p "$work/share"
"$server" "$work/media" "$work/share" "$delay" &
pid=$!
for _ in $(seq 500); do
  [ "$(stat -c %d "$work/share")" != "$(stat -c %d "$work")" ] && break
  sleep 0.01
done
export VESK_LOCAL_DIR=$work/local VESK_SHARE_DIR=$work/share/card VESK_SHARE_PID=$pid

for app in ${BASELINE:+"$BASELINE"} "$build/app/vesk"; do
  result=$(VESK_APP=$app xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" \
    node "$root/bench/ui_share_bench.js")
  python3 - "$app" "$files" "$delay" "$result" <<'PY'
import json, sys
app, files, delay, r = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), json.loads(sys.argv[4])
print(f"{app}: {files} files")
print(f"  one key in Prefix to the first row's new name: local {r['local_key_median_ms']:.1f} ms, "
      f"share at {delay / 1000:g} ms per call {r['share_key_median_ms']:.1f} ms (medians)")
print(f"  share stalled: main loop's longest wait {r['stalled_loop_gap_ms']:.0f} ms; a key, a click "
      f"and a drop took {r['stalled_actions_ms']} ms")
PY
done
