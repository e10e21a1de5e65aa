// A large job in the real window: the program under WebDriver. Each round drops the folder in
// VESK_DROP_DIR (a new job every time) and the page records when the new job's chip reads
// "Ready" and the frame after it is drawn; meanwhile the page records its longest time without a
// frame and vesk_ui_ping (VESK_PING) the GTK main loop's longest wait. After the first drop: one
// key at a time in the Prefix field (key press to the frame that shows the new names) and the
// peak memory of the program and its web process; after the last: switches between two jobs.
// Prints one JSON line. Run through bench/ui_drop_bench.sh. Its helpers serve
// bench/ui_share_bench.js too.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { By, until } = require('selenium-webdriver');
const { Session } = require('../tests/e2e/harness');

const DIR = process.env.VESK_DROP_DIR;
const ROUNDS = Number(process.env.VESK_BENCH_ROUNDS || 7);
const KEYS = Number(process.env.VESK_BENCH_KEYS || 9);
const SWITCHES = Number(process.env.VESK_BENCH_SWITCHES || 8);
const PING = process.env.VESK_PING;

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

function children(pid) {
  try {
    return execFileSync('pgrep', ['-P', String(pid)]).toString().trim().split('\n').map(Number);
  } catch (_) {
    return [];
  }
}

function descendants(pid) {
  const out = [];
  for (const c of children(pid)) out.push(c, ...descendants(c));
  return out;
}

function peakMiB(pid) {
  const m = /VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) / 1024 : NaN;
}

function command(pid) {
  return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
}

// The GTK main loop's longest wait, through the ping helper.
class Ping {
  constructor(windowId) {
    this.proc = spawn(PING, [windowId], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = [];
    this.waiters = [];
    let buf = '';
    this.proc.stdout.on('data', (d) => {
      buf += d;
      for (let nl = buf.indexOf('\n'); nl >= 0; nl = buf.indexOf('\n')) {
        const line = buf.slice(0, nl);
        buf = buf.slice(nl + 1);
        const w = this.waiters.shift();
        if (w) w(Number(line));
      }
    });
  }

  reset() {
    this.proc.stdin.write('reset\n');
  }

  report() {
    return new Promise((resolve) => {
      this.waiters.push(resolve);
      this.proc.stdin.write('report\n');
    });
  }

  stop() {
    this.proc.stdin.end();
  }
}

// The page's longest time without a frame since the last reset.
const GAP_MONITOR =
  'if (!window.__gap) {' +
  '  window.__gap = { max: 0, last: performance.now() };' +
  '  const tick = (t) => { const g = window.__gap;' +
  '    g.max = Math.max(g.max, t - g.last); g.last = t; requestAnimationFrame(tick); };' +
  '  requestAnimationFrame(tick);' +
  '}' +
  'window.__gap.max = 0; window.__gap.last = performance.now();';

async function settle(d) {
  // Until nothing has changed in the page for half a second.
  await d.executeAsyncScript(
    'const done = arguments[0]; let last = performance.now();' +
    'const obs = new MutationObserver(() => { last = performance.now(); });' +
    'obs.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });' +
    'const check = () => { if (performance.now() - last > 500) { obs.disconnect(); done(); }' +
    '  else setTimeout(check, 50); };' +
    'setTimeout(check, 50);');
}

async function drop(d, index, dir = DIR) {
  return d.executeAsyncScript(
    'const [dir, index, done] = arguments;' +
    'const chip = () => document.querySelectorAll(".job-card.selectable .chip")[index];' +
    'const t0 = performance.now();' +
    'const obs = new MutationObserver(() => {' +
    '  const c = chip();' +
    '  if (c && c.textContent === "Ready") {' +
    '    obs.disconnect();' +
    '    requestAnimationFrame(() => done(performance.now() - t0));' +
    '  }' +
    '});' +
    'obs.observe(document.body, { subtree: true, childList: true, characterData: true });' +
    'const zone = document.querySelector(".dropzone");' +
    'window.webkit.messageHandlers.vesk.postMessage(JSON.stringify(' +
    '  { type: "event", s: 0, node: zone.__vid, event: "drop", paths: [dir] }));',
    dir, index);
}

// One key in the Prefix field: from the key press to the frame after the first shown row's new
// name changed.
async function keystroke(d, input, key) {
  await d.executeScript(
    'window.__key = {};' +
    'const first = () => document.querySelector(".rename-row .new-name");' +
    'const before = first() ? first().textContent : "";' +
    'window.addEventListener("keydown", () => { window.__key.t0 = performance.now(); },' +
    '  { capture: true, once: true });' +
    'const obs = new MutationObserver(() => {' +
    '  const f = first();' +
    '  if (f && f.textContent !== before && window.__key.t0 !== undefined) {' +
    '    obs.disconnect();' +
    '    requestAnimationFrame(() => { window.__key.ms = performance.now() - window.__key.t0; });' +
    '  }' +
    '});' +
    'obs.observe(document.querySelector(".columns"),' +
    '  { subtree: true, childList: true, characterData: true });');
  await input.sendKeys(key);
  await d.wait(async () => (await d.executeScript('return window.__key.ms')) !== null, 30000);
  return d.executeScript('return window.__key.ms');
}

// The program's window id, for the ping helper.
function windowId() {
  return execFileSync('xdotool', ['search', '--name', '^Dalvo \\| Vesk$'])
    .toString().trim().split('\n')[0];
}

// Variables mode shows the Prefix field; gives the field.
async function prefixField(d) {
  await d.executeScript(
    'const sel = document.querySelector(".settings-bar select");' +
    'sel.value = "variables"; sel.dispatchEvent(new Event("change", { bubbles: true }));');
  return d.wait(until.elementLocated(By.xpath("//label[contains(., 'Prefix')]/input")), 30000);
}

// Runs `body(driver, session, ping)` on the program VESK_APP in a fresh home of its own, its window
// shown, then closes it; a failure ends the process with its message.
function inWindow(name, body) {
  (async () => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), `vesk-${name}-`));
    const s = await Session.open(process.env.VESK_APP, [],
      { HOME: home, VESK_MEMORY_DB: path.join(home, 'vesk.db') });
    let ping;
    try {
      const d = s.driver;
      await d.manage().setTimeouts({ implicit: 0, script: 120000, pageLoad: 15000 });
      await d.wait(until.elementLocated(By.css('.dropzone')), 30000);
      ping = new Ping(windowId());
      await body(d, s, ping);
    } finally {
      if (ping) ping.stop();
      await s.close();
      fs.rmSync(home, { recursive: true, force: true });
    }
  })().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}

module.exports = { median, children, command, Ping, GAP_MONITOR, settle, drop, keystroke, windowId,
  prefixField, inWindow };

if (require.main === module) main();

function main() {
inWindow('drop-bench', async (d, s, ping) => {
  const program = children(s.proc.pid).find((p) => command(p).startsWith('vesk'));
  const out = { drops: [], page_gaps: [], loop_gaps: [], keys: [], switches: [] };
  for (let i = 0; i < ROUNDS; i++) {
    await d.executeScript(GAP_MONITOR);
    ping.reset();
    const ms = await drop(d, i);
    await settle(d);
    out.drops.push(ms);
    out.page_gaps.push(await d.executeScript('return window.__gap.max'));
    out.loop_gaps.push(await ping.report());
    console.error(`drop ${i + 1}: ${ms.toFixed(1)} ms; longest without a frame: page ` +
      `${out.page_gaps[i].toFixed(0)} ms, main loop ${out.loop_gaps[i].toFixed(0)} ms`);
    if (i === 0) {
      const label = await prefixField(d);
      await settle(d);
      for (let k = 0; k < KEYS; k++) {
        const key = await keystroke(d, label, String.fromCharCode(97 + k));
        out.keys.push(key);
        await settle(d);
      }
      console.error(`keys: ${out.keys.map((k) => k.toFixed(0)).join(' ')} ms`);
      // The name is cut to 15 characters: "WebKitWebProces".
      const web = descendants(program).filter((p) => command(p).startsWith('WebKitWebProc'));
      out.peak_program_mib = peakMiB(program);
      out.peak_web_mib = Math.max(...web.map(peakMiB));
    }
  }
  // Between the first and the last job.
  await d.executeScript(GAP_MONITOR);
  ping.reset();
  for (let k = 0; k < SWITCHES; k++) {
    const index = k % 2 === 0 ? 0 : ROUNDS - 1;
    const before = await d.executeScript('window.vesk.lastFrameMs = undefined; return window.vesk.batches');
    await d.executeScript(
      'document.querySelectorAll(".job-card.selectable")[arguments[0]].click()', index);
    await d.wait(async () => (await d.executeScript(
      'return window.vesk.batches > arguments[0] && window.vesk.lastFrameMs !== undefined',
      before)), 30000);
    out.switches.push(await d.executeScript('return window.vesk.lastFrameMs'));
    await settle(d);
  }
  out.switch_page_gap = await d.executeScript('return window.__gap.max');
  out.switch_loop_gap = await ping.report();
  const result = {
    median_ms: median(out.drops),
    page_gap_max_ms: Math.max(...out.page_gaps),
    loop_gap_max_ms: Math.max(...out.loop_gaps),
    key_median_ms: median(out.keys),
    switch_median_ms: median(out.switches),
    switch_page_gap_ms: out.switch_page_gap,
    switch_loop_gap_ms: out.switch_loop_gap,
    peak_program_mib: out.peak_program_mib,
    peak_web_mib: out.peak_web_mib,
    rounds: out,
  };
  console.log(JSON.stringify(result));
});
}
