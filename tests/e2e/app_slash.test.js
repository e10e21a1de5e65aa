'use strict';

// After an analysis: the question for package names with '/', the incomplete-package warning,
// and the variables help writing the pattern, in the real window.
const { test, after } = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { By } = require('selenium-webdriver');
const { Sandbox, texts, waitFor, waitText, clickButton, postDrop, plannedNames, chips } =
  require('./app_harness');

const box = new Sandbox();
let s;

after(async () => {
  if (s) await s.close();
});

// Two packages named "Cam A / Cam B" and "Day 2 / Reel 4", and package A003 whose picture file
// refers to two sound files that are not there.
function slashCard(name) {
  const dir = path.join(box.root, name);
  execFileSync(process.env.VESK_E2E_FIXTURE, ['slash', dir], { stdio: 'inherit' });
  return dir;
}

async function patternField(d) {
  for (const label of await d.findElements(By.css('.settings-bar label'))) {
    if ((await label.getText()).trim().startsWith('Pattern'))
      return label.findElement(By.css('input'));
  }
  throw new Error('no Pattern field');
}

async function selectedOption(d) {
  return texts(d, '.slash-option.selected .btn');
}

test('slash question, incomplete packages and the variables help', { timeout: 90000 }, async () => {
  const media = slashCard('card');
  s = await box.open();

  await s.step('slash-dialog', async (d) => {
    await postDrop(d, [media]);
    await waitText(d, '.modal-title', "'/' found in package name");
    assert.deepStrictEqual(await texts(d, '.modal-sub'), ['Cam A / Cam B']);
    assert.deepStrictEqual(await texts(d, '.slash-preview'),
      ['Cam A_Lo_A01.mxf', 'Cam B_Lo_A01.mxf', 'Cam A - Cam B_Lo_A01.mxf']);
    assert.deepStrictEqual(await selectedOption(d), ['Combine']);
    assert.match((await texts(d, '.modal-note'))[0], /^1 more package name\(s\) with '\/'/);
    // The question holds the incomplete-package warning back.
    assert.deepStrictEqual(await texts(d, '.essence-gap'), []);

    await clickButton(d, 'Take Left', '.modal');
    await waitFor(d, async () => (await selectedOption(d))[0] === 'Take Left', 'left not chosen');
    await clickButton(d, 'OK', '.modal');
    await waitText(d, '.modal-sub', 'Day 2 / Reel 4');
    assert.deepStrictEqual(await selectedOption(d), ['Take Left']);
    assert.deepStrictEqual(await texts(d, '.modal-note'), []);
    await clickButton(d, 'Apply to All', '.modal');
    await waitFor(d, async () => (await texts(d, '.slash-option')).length === 0,
      'the slash question stayed');
  });

  await s.step('plan-and-essence', async (d) => {
    const names = await plannedNames(d);
    assert.strictEqual(names['cam1_V01.0000000a.mxf'], 'Cam A_Lo_V01.mxf');
    assert.strictEqual(names['cam1_A01.0000000b.mxf'], 'Cam A_Lo_A01.mxf');
    assert.strictEqual(names['cam2_V01.00000014.mxf'], 'Day 2_Lo_V01.mxf');

    await waitText(d, '.modal-title', 'Incomplete packages');
    assert.deepStrictEqual(await texts(d, '.essence-gap-name'), ['A003']);
    assert.deepStrictEqual(await texts(d, '.essence-gap-detail'),
      ['LoRes — 2 of 3 essences missing']);
    assert.deepStrictEqual(await texts(d, '.essence-warning'),
      ['⚠ 2 of 3 essences missing — the package may be incomplete']);
    await clickButton(d, 'OK', '.modal');
    await waitFor(d, async () => (await texts(d, '.modal-overlay')).length === 0,
      'the warning stayed');
    assert.deepStrictEqual(await chips(d), ['Ready']);
  });

  await s.step('variables-help', async (d) => {
    await d.findElement(By.css('.settings-bar select option[value="variables"]')).click();
    const before = await (await patternField(d)).getAttribute('value');
    await d.findElement(By.css('.settings-bar button[title="Variables help"]')).click();
    await waitText(d, '.modal-title', 'Variables help');
    for (let i = 0; i < 2; ++i) {
      const rows = await d.findElements(By.css('.learn-channel-row'));
      assert.strictEqual(await rows[1].findElement(By.css('code')).getText(), '{date}');
      await rows[1].findElement(By.css('button')).click();
    }
    await waitFor(d, async () => (await d.findElement(By.css('.modal input')).getAttribute('value'))
      === `${before}{date}{date}`, 'the placeholders were not appended');
    await clickButton(d, 'OK', '.modal');
    await waitFor(d, async () => (await (await patternField(d)).getAttribute('value'))
      === `${before}{date}{date}`, 'the pattern field did not take the edit');
  });
  await s.close();

  s = await box.open();
  await s.step('variables-after-restart', async (d) => {
    await postDrop(d, [media]);
    await waitFor(d, async () => (await chips(d)).includes('Ready'), 'never ready');
    const value = await (await patternField(d)).getAttribute('value');
    assert.ok(value.endsWith('{date}{date}'), value);
    // Variables mode asks nothing about '/'.
    assert.deepStrictEqual(await texts(d, '.slash-option'), []);
  });
});
