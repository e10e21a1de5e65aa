// Drop to Ready in the real window: the program under WebDriver; each round drops the folder in
// VESK_DROP_DIR (a new job every time) and the page records when the new job's chip reads
// "Ready". Prints the median in milliseconds. Run through bench/ui_drop_bench.sh.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { By, until } = require('selenium-webdriver');
const { Session } = require('../tests/e2e/harness');

const DIR = process.env.VESK_DROP_DIR;
const ROUNDS = Number(process.env.VESK_BENCH_ROUNDS || 7);

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

(async () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-drop-bench-'));
  const s = await Session.open(process.env.VESK_APP, [],
    { HOME: home, VESK_MEMORY_DB: path.join(home, 'vesk.db') });
  try {
    const d = s.driver;
    await d.wait(until.elementLocated(By.css('.dropzone')), 30000);
    const times = [];
    for (let i = 0; i < ROUNDS; i++) {
      const ms = await d.executeAsyncScript(
        'const [dir, index, done] = arguments;' +
        'const chip = () => document.querySelectorAll(".job-card.selectable .chip")[index];' +
        'const t0 = performance.now();' +
        'const obs = new MutationObserver(() => {' +
        '  const c = chip();' +
        '  if (c && c.textContent === "Ready") { obs.disconnect(); done(performance.now() - t0); }' +
        '});' +
        'obs.observe(document.body, { subtree: true, childList: true, characterData: true });' +
        'const zone = document.querySelector(".dropzone");' +
        'window.webkit.messageHandlers.vesk.postMessage(JSON.stringify(' +
        '  { type: "event", s: 0, node: zone.__vid, event: "drop", paths: [dir] }));',
        DIR, i);
      times.push(ms);
      console.error(`round ${i + 1}: ${ms.toFixed(1)} ms`);
    }
    console.log(JSON.stringify({ median_ms: median(times), rounds: times }));
  } finally {
    await s.close();
    fs.rmSync(home, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
