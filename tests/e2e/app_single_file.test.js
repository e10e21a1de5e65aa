'use strict';

// A single dropped file, processed in place, is renamed and journalled in its own folder.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const {
  Sandbox, mxfNames, journal, texts, waitFor, clickButton, postDrop, plannedNames, chips,
  closeProjectChooser,
} = require('./app_harness');

const box = new Sandbox();
let s;

before(async () => {
  s = await box.open();
});

after(async () => {
  if (s) await s.close();
});

test('(g) one .mxf file processed in place', { timeout: 40000 }, () =>
  s.step('single-file', async (d) => {
    const dir = box.manyFiles('loose', 3);
    const [file, ...others] = mxfNames(dir);
    await postDrop(d, [path.join(dir, file)]);
    await waitFor(d, async () => (await chips(d)).includes('Ready'), 'never ready');
    await closeProjectChooser(d);
    assert.deepStrictEqual(await texts(d, '.job-card .job-title'), [file]);
    const plan = await plannedNames(d);
    assert.deepStrictEqual(Object.keys(plan), [file]);
    await clickButton(d, 'Process', '.action-bar');
    await waitFor(d, async () => (await texts(d, '.column .job-card .chip')).includes('Done'),
      'never done');
    assert.deepStrictEqual(mxfNames(dir), [plan[file], ...others].sort());
    const runs = journal(dir).runs;
    assert.strictEqual(runs.length, 1);
    assert.strictEqual(runs[0].entries.length, 1);
    assert.strictEqual(runs[0].entries[0].original_path, path.join(dir, file));
  }));
