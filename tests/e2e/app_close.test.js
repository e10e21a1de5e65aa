'use strict';

// Closing the window during a 1,000-file move run, then undoing it from a fresh program.
const { test, after } = require('node:test');
const assert = require('node:assert');
const { Sandbox, mxfNames, texts, waitFor, waitText, clickButton, postDrop, chips, closeWindow } =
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
    await clickButton(d, 'Process', '.action-bar');
    await waitFor(d, async () => (await chips(d)).some((c) => /^Processing [1-9]/.test(c) ||
      c === 'Done'), 'never processing');
    await closeWindow(d);
  });
  await s.close();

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
