// A job on a network share in the real window: the program under WebDriver. A local folder
// (VESK_LOCAL_DIR) and the same number of files on a share that answers after a delay per call
// (VESK_SHARE_DIR, served by the slow share server VESK_SHARE_PID) are dropped; one key at a time
// in the Prefix field with each job selected (key press to the frame that shows the first row's new
// name); then the share stops answering for VESK_STALL_MS while a key goes into Prefix, another
// job is clicked and the share's folder is dropped again, and vesk_ui_ping (VESK_PING) gives the
// GTK main loop's longest wait meanwhile. Prints one JSON line. Run through bench/ui_share_bench.sh.
'use strict';

const { median, settle, drop, keystroke, prefixField, inWindow } = require('./ui_drop_bench');

const LOCAL = process.env.VESK_LOCAL_DIR;
const SHARE = process.env.VESK_SHARE_DIR;
const SERVER = Number(process.env.VESK_SHARE_PID);
const KEYS = Number(process.env.VESK_BENCH_KEYS || 9);
const STALL_MS = Number(process.env.VESK_STALL_MS || 3000);

async function keys(d, field, count) {
  const out = [];
  for (let k = 0; k < count; k++) {
    out.push(await keystroke(d, field, String.fromCharCode(97 + k)));
    await settle(d);
  }
  return out;
}

inWindow('share-bench', async (d, s, ping) => {
  const out = {};
  out.local_drop_ms = await drop(d, 0, LOCAL);
  await settle(d);
  out.local_keys = await keys(d, await prefixField(d), KEYS);
  out.share_drop_ms = await drop(d, 1, SHARE);
  await settle(d);
  out.share_keys = await keys(d, await prefixField(d), KEYS);

  // The share stops answering; it answers again after STALL_MS whatever the window does.
  const field = await prefixField(d);
  await settle(d);
  ping.reset();
  process.kill(SERVER, 'SIGUSR1');
  const answered = new Promise((resolve) => setTimeout(() => {
    process.kill(SERVER, 'SIGUSR2');
    resolve();
  }, STALL_MS));
  const t0 = Date.now();
  await field.sendKeys('z');
  await d.executeScript('document.querySelectorAll(".job-card.selectable")[0].click()');
  await d.executeScript(
    'const zone = document.querySelector(".dropzone");' +
    'window.webkit.messageHandlers.vesk.postMessage(JSON.stringify(' +
    '  { type: "event", s: 0, node: zone.__vid, event: "drop", paths: [arguments[0]] }));',
    SHARE);
  out.stalled_actions_ms = Date.now() - t0;
  await answered;
  await new Promise((r) => setTimeout(r, 300));
  out.stalled_loop_gap_ms = await ping.report();
  await settle(d);
  console.log(JSON.stringify({
    local_key_median_ms: median(out.local_keys),
    share_key_median_ms: median(out.share_keys),
    stalled_loop_gap_ms: out.stalled_loop_gap_ms,
    stalled_actions_ms: out.stalled_actions_ms,
    rounds: out,
  }));
});
