'use strict';

// The naming-convention wizard in the real window: package names the built-in parser cannot
// read, their roles cycled by clicks, the learned convention in the plan, and the angle rows
// clicked on their text, their box and their empty area.
const { test, after } = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { By } = require('selenium-webdriver');
const {
  Sandbox, texts, waitFor, waitText, clickButton, postDrop, plannedNames, chips, closeProjectChooser,
} = require('./app_harness');

const box = new Sandbox();
let s;

after(async () => {
  if (s) await s.close();
});

// Three parts each: too few for the built-in parser. Angle A (video track 1) and angle B (2).
function unreadableCard(name) {
  const dir = path.join(box.root, name);
  execFileSync(process.env.VESK_E2E_FIXTURE,
    ['names', dir, 'SHOW_0315_A=c1_V01.00000a01.mxf', 'SHOW_0316_B=c2_V02.00000a02.mxf'],
    { stdio: 'inherit' });
  return dir;
}

async function roles(d) {
  return texts(d, '.modal .slash-option .btn.option');
}

async function preview(d) {
  return (await texts(d, '.modal .modal-sub')).find((t) => t.startsWith('Preview: '));
}

async function ticked(d) {
  return d.executeScript("return [...document.querySelectorAll('.modal .slash-option')]" +
    ".map((r) => r.querySelector('input').checked && r.classList.contains('selected'))");
}

async function settlesAt(d, expected, what) {
  const deadline = Date.now() + 10000;
  let got;
  while (Date.now() < deadline) {
    got = await ticked(d);
    if (JSON.stringify(got) === JSON.stringify(expected)) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.deepStrictEqual(got, expected, `${what} did not toggle once`);
}

test('wizard: guessed roles, cycling, remember, and the angle rows', { timeout: 100000 }, async () => {
  const media = unreadableCard('card');
  s = await box.open();

  await s.step('wizard-opens', async (d) => {
    // Package-name mode asks nothing about these names; variables mode does.
    await postDrop(d, [media]);
    await waitFor(d, async () => (await chips(d)).includes('Ready'), 'never ready');
    // The Default project asks for a project after the first analysis.
    await closeProjectChooser(d);
    await d.findElement(By.css('.settings-bar select option[value="variables"]')).click();
    await postDrop(d, [media]);
    await waitText(d, '.modal-title', 'New naming convention');
    assert.deepStrictEqual(await chips(d), ['Ready', 'Ready']);
    const subs = await texts(d, '.modal .modal-sub');
    assert.strictEqual(subs[1], 'SHOW_0315_A');
    assert.deepStrictEqual(await texts(d, '.modal .slash-preview'), ['SHOW', '0315', 'A']);
    assert.deepStrictEqual(await roles(d), ['Project', 'Date', 'Camera']);
    assert.strictEqual(await preview(d), 'Preview: 240305_A_LoRes_V01.mxf');
    assert.match((await texts(d, '.modal-note'))[0], /^1 more unreadable package name\(s\)/);
  });

  await s.step('cycle-roles', async (d) => {
    const expected = [
      ['RX/EP', 'Preview: 240305_LoRes_V01.mxf'], ['Timecode', 'Preview: 240305_LoRes_V01.mxf'],
      ['Take', 'Preview: 240305_LoRes_V01.mxf'], ['Ignore', 'Preview: 240305_LoRes_V01.mxf'],
      ['Project', 'Preview: 240305_LoRes_V01.mxf'], ['Series', 'Preview: 240305_LoRes_V01.mxf'],
      ['Date', 'Preview: 240305_LoRes_V01.mxf'], ['Camera', 'Preview: 240305_A_LoRes_V01.mxf'],
    ];
    for (const [role, shown] of expected) {
      const buttons = await d.findElements(By.css('.modal .slash-option .btn.option'));
      await buttons[2].click();
      await waitFor(d, async () => (await roles(d))[2] === role && (await preview(d)) === shown,
        `the third part did not become ${role} with ${shown}`);
    }
  });

  await s.step('ok-and-remember', async (d) => {
    // The remember box is ticked; OK adopts the roles and shows the next name with them.
    assert.strictEqual(await d.findElement(By.css('.modal-actions input')).isSelected(), true);
    await clickButton(d, 'OK', '.modal');
    await waitFor(d, async () => (await texts(d, '.modal .modal-sub'))[1] === 'SHOW_0316_B',
      'the next name did not open');
    assert.deepStrictEqual(await roles(d), ['Project', 'Date', 'Camera']);
    assert.deepStrictEqual(await texts(d, '.modal-note'), []);
    await clickButton(d, 'OK', '.modal');
    // The project chooser that the second job asked for waits for the next analysis.
    await waitFor(d, async () => (await texts(d, '.modal-overlay')).length === 0,
      'the wizard stayed');

    const names = await plannedNames(d);
    assert.strictEqual(names['c1_V01.00000a01.mxf'], '240305_A_LoRes_V01.mxf');
    assert.strictEqual(names['c2_V02.00000a02.mxf'], '240305_B_LoRes_V02.mxf');
  });

  await s.step('angle-choice', async (d) => {
    await d.findElement(By.css('.header-btn[title="Naming convention wizard"]')).click();
    await waitText(d, '.modal-title', 'Project Wizard — files to analyse');
    assert.deepStrictEqual(await texts(d, '.modal .project-option-name'), ['Camera A', 'Camera B']);
    assert.deepStrictEqual(await ticked(d), [true, false]);
  });

  // Outside a step: after a double toggle through the label the step's screenshot never came
  // back, so a failure here is reported at once instead.
  {
    const d = s.driver;
    const rows = await d.findElements(By.css('.modal .slash-option'));
    const clicks = [
      ['the text', () => rows[1].findElement(By.css('.project-option-name')).click(), [true, true]],
      ['the box', () => rows[1].findElement(By.css('input')).click(), [true, false]],
      ['the count', () => rows[0].findElement(By.css('.wizard-angle-count')).click(), [false, false]],
      ['the empty area', async () => {
        // The row's padding, inside its border and outside the label.
        const rect = await rows[0].getRect();
        await d.actions().move({ origin: rows[0], x: Math.round(-rect.width / 2) + 4,
          y: Math.round(-rect.height / 2) + 3 }).click().perform();
      }, [true, false]],
    ];
    for (const [where, click, expected] of clicks) {
      await click();
      await settlesAt(d, expected, `a click on ${where}`);
      // Nothing else arrives late and toggles again.
      await new Promise((r) => setTimeout(r, 300));
      assert.deepStrictEqual(await ticked(d), expected, `after a click on ${where}`);
    }
  }

  await s.step('angle-continue', async (d) => {
    await clickButton(d, 'Continue', '.modal');
    await waitText(d, '.modal-title', 'New naming convention');
    assert.strictEqual((await texts(d, '.modal .modal-sub'))[1], 'SHOW_0315_A');
    assert.deepStrictEqual(await texts(d, '.modal-note'), []);
    await clickButton(d, 'Skip', '.modal');
    await waitFor(d, async () => (await texts(d, '.modal-overlay')).length === 0,
      'the wizard stayed');
  });
  await s.close();

  // The convention was remembered for the Default project.
  s = await box.open();
  await s.step('remembered', async (d) => {
    await postDrop(d, [media]);
    await waitFor(d, async () => (await chips(d)).includes('Ready'), 'never ready');
    // No wizard: the remembered convention reads the names. Only the project chooser asks.
    assert.deepStrictEqual(await texts(d, '.modal-title'), ['Project']);
    await closeProjectChooser(d);
    assert.strictEqual(await d.findElement(By.css('.settings-bar select')).getAttribute('value'),
      'variables');
    const names = await plannedNames(d);
    assert.strictEqual(names['c1_V01.00000a01.mxf'], '240305_A_LoRes_V01.mxf');
  });
});
