'use strict';

// A settings edit is saved at once and comes back after a restart.
const { test, after } = require('node:test');
const assert = require('node:assert');
const { By } = require('selenium-webdriver');
const { Sandbox, waitFor, postDrop, chips, closeProjectChooser } = require('./app_harness');

const box = new Sandbox();
let s;

after(async () => {
  if (s) await s.close();
});

async function inPlaceBox(d) {
  for (const label of await d.findElements(By.css('.settings-bar label'))) {
    if ((await label.getText()).trim() === 'Rename in place')
      return label.findElement(By.css('input'));
  }
  throw new Error('no "Rename in place" check box');
}

test('(f) "Rename in place" stays unticked after a restart', { timeout: 60000 }, async () => {
  const media = box.manyFiles('card', 2);
  s = await box.open();
  await s.step('settings-untick', async (d) => {
    await postDrop(d, [media]);
    await waitFor(d, async () => (await chips(d)).includes('Ready'), 'never ready');
    await closeProjectChooser(d);
    const check = await inPlaceBox(d);
    assert.strictEqual(await check.isSelected(), true);
    await check.click();
    await waitFor(d, async () => (await d.findElements(By.css('.btn.danger'))).length === 1,
      'no destination button');
  });
  await s.close();

  s = await box.open();
  await s.step('settings-restart', async (d) => {
    await postDrop(d, [media]);
    await waitFor(d, async () => (await chips(d)).includes('Ready'), 'never ready');
    assert.strictEqual(await (await inPlaceBox(d)).isSelected(), false);
  });
});
