'use strict';

// An empty start: the header, the disabled Wizard and Learn buttons, the status bar and the
// window's minimum size.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const { By } = require('selenium-webdriver');
const { Sandbox, texts } = require('./app_harness');

const box = new Sandbox();
let s;

before(async () => {
  s = await box.open();
});

after(async () => {
  if (s) await s.close();
});

test('the header names the program and the default project', { timeout: 30000 }, () =>
  s.step('start-header', async (d) => {
    const brand = await d.executeScript(
      "return [...document.querySelector('.brand-row').children].map((c) =>" +
      " c.classList.contains('project-display') ? c.firstChild.textContent : c.textContent)" +
      ".join(' ')");
    assert.strictEqual(brand, 'Dalvo | Vesk | Default');
    const title = execFileSync(process.env.VESK_XDOTOOL || 'xdotool',
      ['search', '--name', '^Dalvo \\| Vesk$', 'getwindowname']).toString().trim();
    assert.strictEqual(title, 'Dalvo | Vesk');
  }));

test('Wizard and Learn are disabled without a ready job; about is not', { timeout: 30000 }, () =>
  s.step('start-buttons', async (d) => {
    const state = await d.executeScript(
      "return [...document.querySelectorAll('.header-actions button')]" +
      '.map((b) => [b.title, b.disabled])');
    assert.deepStrictEqual(state, [
      ['Naming convention wizard', true],
      ['Learn audio channel labels', true],
      ['About Dalvo | Vesk', false],
    ]);
    assert.deepStrictEqual(await texts(d, '.analysis-empty'), [
      'No jobs yet.Drop a folder of MXF media to get started.',
      'Nothing to analyse yet.\nDrop a folder in the Jobs column — its package groups and ' +
        'proposed new names will appear here.',
    ]);
    assert.strictEqual((await d.findElements(By.css('.modal-overlay'))).length, 0);
  }));

test('the status bar carries the UTC year', { timeout: 30000 }, () =>
  s.step('start-status', async (d) => {
    const year = new Date().getUTCFullYear();
    assert.deepStrictEqual(await texts(d, 'footer.status-bar'), [`© ${year} Dalvo Media Tools`]);
  }));

test('the window is not resizable below 1100 by 700', { timeout: 30000 }, () =>
  s.step('start-min-size', async (d) => {
    const win = d.manage().window();
    await win.setRect({ width: 1300, height: 850 });
    const grown = await win.getRect();
    assert.ok(grown.width >= 1250 && grown.height >= 800, `resize ignored: ${JSON.stringify(grown)}`);
    await win.setRect({ width: 600, height: 400 });
    const shrunk = await win.getRect();
    assert.ok(shrunk.width >= 1100 && shrunk.height >= 700,
      `below minimum: ${JSON.stringify(shrunk)}`);
  }));
