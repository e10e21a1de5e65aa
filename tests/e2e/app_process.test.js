'use strict';

// The main road in one window: process in place, undo, process again, and a later drop of the
// same folder offered its rename history.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { By } = require('selenium-webdriver');
const {
  Sandbox, mxfNames, journal, texts, waitFor, waitText, clickButton, postDrop, plannedNames, chips,
  closeProjectChooser,
} = require('./app_harness');

const box = new Sandbox();
let s;
let media;
let original;
let renamed;

before(async () => {
  media = box.mediaFolder('Card 1');
  original = mxfNames(media);
  s = await box.open();
});

after(async () => {
  if (s) await s.close();
});

async function doubleClick(d, label, scope) {
  const buttons = await d.findElements(By.css(`${scope} button`));
  for (const b of buttons) {
    if ((await b.getText()).trim() === label) {
      await d.actions().doubleClick(b).perform();
      return;
    }
  }
  throw new Error(`no button '${label}'`);
}

test('(c) Process in place renames the files and journals one run', { timeout: 40000 }, () =>
  s.step('process', async (d) => {
    await postDrop(d, [media]);
    await waitFor(d, async () => (await chips(d)).includes('Ready'), 'never ready');
    await closeProjectChooser(d);
    const plan = await plannedNames(d);
    assert.deepStrictEqual(Object.keys(plan).sort(), original);
    renamed = original.map((n) => plan[n]).sort();

    await doubleClick(d, 'Process', '.action-bar');
    await waitFor(d, async () => (await texts(d, '.column .job-card .chip')).includes('Done'),
      'never done');
    await waitText(d, '.summary-line', `${original.length} succeeded · 0 failed`);
    assert.deepStrictEqual(mxfNames(media), renamed);
    assert.strictEqual(journal(media).runs.length, 1);
  }));

test('(d) Rollback restores the old names once', { timeout: 40000 }, () =>
  s.step('rollback', async (d) => {
    await doubleClick(d, 'Rollback', '.result-actions');
    await waitFor(d, async () => (await chips(d)).includes('Rolled back'), 'never rolled back');
    await waitText(d, '.summary-line', `Rollback complete: ${original.length} restored, 0 failed`);
    assert.deepStrictEqual(mxfNames(media), original);
    // One undo ran: a second one would have found nothing to restore and said so.
    await d.sleep(500);
    assert.ok(!(await texts(d, '.summary-line')).some((t) => t.startsWith('Rollback complete: 0')));
    assert.strictEqual((await d.findElements(By.css('.result-actions button'))).length, 0);
  }));

test('(e) a later drop of the folder offers its history; Roll Back restores and re-analyses',
  { timeout: 60000 }, () => s.step('history', async (d) => {
    // Process the folder again: its drop first asks about the earlier run.
    await postDrop(d, [media]);
    await waitText(d, '.modal-title', 'Vesk rename history found');
    await clickButton(d, 'Continue', '.modal-actions');
    await waitFor(d, async () => (await chips(d))[1] === 'Ready', 'second job never ready');
    await clickButton(d, 'Process', '.action-bar');
    await waitFor(d, async () => (await texts(d, '.column .job-card .chip')).includes('Done'),
      'second run never done');
    assert.deepStrictEqual(mxfNames(media), renamed);
    assert.strictEqual(journal(media).runs.length, 2);

    await postDrop(d, [media]);
    await waitText(d, '.modal-title', 'Vesk rename history found');
    const labels = await texts(d, '.rollback-point-label');
    assert.strictEqual(labels.length, 3, labels.join(' | '));
    assert.match(labels[1], /^Before .* — original names$/);
    assert.strictEqual(labels[2], "Don't roll back");
    await clickButton(d, 'Roll Back', '.modal-actions');
    await waitFor(d, async () => (await chips(d))[2] === 'Ready', 'third job never ready');
    assert.strictEqual((await d.findElements(By.css('.modal-overlay'))).length, 0);
    assert.deepStrictEqual(mxfNames(media), original);
    // Analysed again under the original names.
    assert.deepStrictEqual(Object.keys(await plannedNames(d)).sort(), original);
  }));
