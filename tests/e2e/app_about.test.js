'use strict';

// The about page, opened from the header and closed by OK and by its backdrop; and, with the
// built-in update endpoint out of reach, the automatic check never shows the update window.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { By } = require('selenium-webdriver');
const { Sandbox, texts, waitFor, clickButton } = require('./app_harness');

const box = new Sandbox();
let s;

before(async () => {
  s = await box.open();
});

after(async () => {
  if (s) await s.close();
});

async function openAbout(d) {
  await d.findElement(By.css('button[title="About Dalvo | Vesk"]')).click();
  await waitFor(d, async () => (await texts(d, '.about-dialog h2')).length === 1,
    'the about page did not open');
}

async function aboutShown(d) {
  return (await d.findElements(By.css('.about-overlay'))).length > 0;
}

test('the about button opens the about page', { timeout: 30000 }, () =>
  s.step('about-open', async (d) => {
    await openAbout(d);
    assert.deepStrictEqual(await texts(d, '.about-dialog h2'), ['About Dalvo | Vesk']);
    assert.deepStrictEqual(await texts(d, '.about-dialog h3'), ['Dalvo | Vesk']);
    const lines = await texts(d, '.about-dialog p');
    assert.ok(lines.includes('Version 0.1.7'), lines.join(' / '));
    assert.ok(lines.includes('MXF renaming for Avid OP-Atom workflows'));
    assert.deepStrictEqual(await texts(d, '.about-dialog h4'), ['Key Features:']);
    assert.deepStrictEqual(await texts(d, '.about-dialog li'), [
      'Package-name renaming from MXF metadata',
      'Resolution & codec recognition (DNxHD/HR, AVC-Intra, ProRes)',
      'Per-show project memory',
      'Rollback for every rename run',
    ]);
    // No licence list is supplied, so there is no licences button.
    assert.deepStrictEqual(
      await d.executeScript(
        "return [...document.querySelectorAll('.about-dialog a, .about-dialog button')]" +
        '.map((e) => e.textContent)'),
      ['close', 'dalvo.example', 'Privacy Policy', 'EULA', 'OK']);
  }));

test('a click inside stays, OK and the backdrop close', { timeout: 30000 }, () =>
  s.step('about-close', async (d) => {
    if (!(await aboutShown(d))) await openAbout(d);
    const version = await d.findElement(By.xpath("//div[@class='about-dialog']//p[.='Version 0.1.7']"));
    await version.click();
    assert.ok(await aboutShown(d));

    await clickButton(d, 'OK', '.about-dialog');
    await waitFor(d, async () => !(await aboutShown(d)), 'OK did not close the about page');

    await openAbout(d);
    const overlay = await d.findElement(By.css('.about-overlay'));
    const rect = await overlay.getRect();
    // Beside the box: near the overlay's top-left corner (offsets are from its centre).
    await d.actions()
      .move({ origin: overlay, x: -Math.floor(rect.width / 2) + 10, y: -Math.floor(rect.height / 2) + 10 })
      .click()
      .perform();
    await waitFor(d, async () => !(await aboutShown(d)), 'the backdrop did not close the about page');
  }));

test('with the update endpoint out of reach no update window appears', { timeout: 30000 }, () =>
  s.step('about-no-update', async (d) => {
    // The automatic check starts about 0.5 s after start-up and fails; nothing may show it.
    await new Promise((r) => setTimeout(r, 3000));
    assert.strictEqual((await d.findElements(By.css('.update-manager-overlay'))).length, 0);
  }));
