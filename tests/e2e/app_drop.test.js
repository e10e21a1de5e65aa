'use strict';

// A real drag and drop of a media folder through the X drag-and-drop protocol.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { Sandbox, texts, waitFor, realDrop } = require('./app_harness');

const box = new Sandbox();
let s;
let media;

before(async () => {
  media = box.mediaFolder('Card 1');
  s = await box.open();
});

after(async () => {
  if (s) await s.close();
});

test('a dropped folder is analysed and its plan shown', { timeout: 60000 }, () =>
  s.step('drop', async (d) => {
    // Every chip text the page shows, recorded as it changes.
    await d.executeScript(
      'window.__chips = [];' +
      'new MutationObserver(() => {' +
      "  for (const c of document.querySelectorAll('.job-card .chip'))" +
      '    if (window.__chips[window.__chips.length - 1] !== c.textContent)' +
      '      window.__chips.push(c.textContent);' +
      '}).observe(document.body, { subtree: true, childList: true, characterData: true });');
    await realDrop(d, [media]);
    await waitFor(d, async () => (await texts(d, '.job-card .chip')).includes('Ready'),
      'the job never became ready');
    const chips = await d.executeScript('return window.__chips');
    // Its folder's history is looked for first, on a worker; then it is analysed.
    assert.strictEqual(chips[0], 'Looking for rollback file', chips.join(', '));
    for (const c of chips.slice(1, -1)) assert.match(c, /^Analyzing \d+\/\d+$/, chips.join(', '));
    assert.strictEqual(chips[chips.length - 1], 'Ready');
    assert.deepStrictEqual(await texts(d, '.job-card .job-title'), ['Card 1']);
    assert.deepStrictEqual(await texts(d, '.job-sub'), ['JOB:000 · 4 files']);

    const groups = await d.executeScript(
      "return [...document.querySelectorAll('.group-card')].map((g) => ({" +
      " name: g.querySelector('.package-name').textContent," +
      " badges: [...g.querySelectorAll('.res-badge')].map((b) => b.className + ':' + b.textContent)," +
      " rows: [...g.querySelectorAll('.rename-row')].map((r) =>" +
      "   [...r.children].map((c) => c.textContent).join(' ')) }))");
    assert.deepStrictEqual(groups.map((g) => g.name).sort(),
      ['SHOW_A_240115_10h20m30s-02', 'SHOW_B_240115_11h00m00s-01']);
    for (const g of groups) {
      assert.strictEqual(g.badges.length, 2, JSON.stringify(g));
      assert.match(g.badges[0], /^res-badge codec:DNxHD \d+$/);
      assert.match(g.badges[1], /^res-badge (hires:HiRes|lores:LoRes|unknown:UnknownRes)$/);
      assert.strictEqual(g.rows.length, 2, JSON.stringify(g));
      assert.match(g.rows.find((r) => r.startsWith('V01')), /^V01 clip\d_V01\.\w+\.mxf → \S+\.mxf$/);
      assert.match(g.rows.find((r) => r.startsWith('A01')), /^A01 clip\d_A01\.\w+\.mxf → \S+\.mxf$/);
    }
    // Wizard stays off in package-name mode; Learn is on for a ready job.
    const disabled = await d.executeScript(
      "return [...document.querySelectorAll('.header-actions .header-btn')].map((b) => b.disabled)");
    assert.deepStrictEqual(disabled, [true, false, false]);
  }));
