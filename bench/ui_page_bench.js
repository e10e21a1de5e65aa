// Page-side cost of a one-row change in a 5,000-row list, in the real shell: the demo program
// under WebDriver; each round clicks "Bump" (one row's text changes) and reads what the page
// measured: the time to apply the batch, from the click to the patched DOM, and to the next
// frame. Run through bench/ui_page_bench.sh (it starts Xvfb).
'use strict';

const { By, until } = require('selenium-webdriver');
const { Session } = require('../tests/e2e/harness');

const ROWS = Number(process.env.VESK_BENCH_ROWS || 5000);
const ROUNDS = Number(process.env.VESK_BENCH_ROUNDS || 40);

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

(async () => {
  const s = await Session.open(process.env.VESK_E2E_DEMO, ['--rows', String(ROWS)]);
  try {
    const d = s.driver;
    await d.wait(until.elementLocated(By.css('li.row')), 30000);
    const apply = [];
    const roundTrip = [];
    const frame = [];
    for (let i = 0; i < ROUNDS; i++) {
      const before = await d.executeScript('return window.vesk.batches');
      await d.executeScript("document.querySelector('button.bump').click()");
      await d.wait(async () => (await d.executeScript(
        'return window.vesk.batches > arguments[0] && window.vesk.lastFrameMs !== undefined',
        before)), 5000);
      const text = await d.executeScript(
        "return document.querySelectorAll('li.row')[arguments[0]].textContent", ROWS >> 1);
      if (!text.includes(`bumped ${i + 1}`)) throw new Error(`row not updated: ${text}`);
      await d.sleep(50);
      const [a, r, f] = await d.executeScript(
        'const v = window.vesk; const out = [v.lastApplyMs, v.lastRoundTripMs, v.lastFrameMs];' +
        'v.lastFrameMs = undefined; return out;');
      if (i >= 5) { // the first rounds warm the JIT up
        apply.push(a);
        roundTrip.push(r);
        frame.push(f);
      }
    }
    const rows = await d.executeScript("return document.querySelectorAll('li.row').length");
    console.log(`rows in the page: ${rows}, rounds: ${apply.length}`);
    console.log(`median page apply of the batch:   ${median(apply).toFixed(2)} ms`);
    console.log(`median click -> patched DOM:       ${median(roundTrip).toFixed(2)} ms`);
    console.log(`median click -> next frame:        ${median(frame).toFixed(2)} ms`);
  } finally {
    await s.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
