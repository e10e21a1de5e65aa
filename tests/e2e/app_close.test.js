'use strict';

// Closing the window during a 1,000-file move run, then undoing it from a fresh program.
const { test, after } = require('node:test');
const assert = require('node:assert');
const {
  Sandbox, mxfNames, journal, texts, waitFor, waitText, clickButton, postDrop, chips, closeWindow,
  windowIds, closeProjectChooser,
} =
  require('./app_harness');

const box = new Sandbox();
let s;

after(async () => {
  if (s) await s.close();
});

test('(h) an interrupted run is undone from a fresh program', { timeout: 100000 }, async () => {
  const media = box.manyFiles('card', 1000);
  const original = mxfNames(media);
  s = await box.open();
  await s.step('close-run', async (d) => {
    await postDrop(d, [media]);
    await waitFor(d, async () => (await chips(d)).includes('Ready'), 'never ready', 30000);
    await closeProjectChooser(d);
    // The close follows the click at once, while the run's files are being moved.
    const ids = windowIds();
    await clickButton(d, 'Process', '.action-bar');
    await closeWindow(d, ids);
  });
  await s.close();
  // What the journal held when the window closed (the run may have ended or not).
  const statuses = {};
  for (const run of journal(media).runs)
    for (const e of run.entries) statuses[e.status] = (statuses[e.status] || 0) + 1;
  console.error(`journal at close: ${JSON.stringify(statuses)}`);

  s = await box.open();
  await s.step('close-undo', async (d) => {
    await postDrop(d, [media]);
    await waitText(d, '.modal-title', 'Vesk rename history found');
    await clickButton(d, 'Roll Back', '.modal-actions');
    await waitFor(d, async () => (await chips(d)).includes('Ready'), 'never ready', 30000);
    assert.deepStrictEqual(mxfNames(media), original);
    assert.deepStrictEqual(await texts(d, '.job-sub'), ['JOB:000 · 1000 files']);
  });
});
