'use strict';

// What the window shows follows the disk: files changed by another program while the window was
// in the background show when it comes to the front again. And the job card's remove button
// shows only under the pointer.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { By } = require('selenium-webdriver');
const {
  Sandbox, texts, waitFor, postDrop, plannedNames, chips, closeProjectChooser, windowIds,
} = require('./app_harness');

const XDOTOOL = process.env.VESK_XDOTOOL || 'xdotool';
const box = new Sandbox();
let s;
let media;

before(async () => {
  media = box.manyFiles('Card 1', 2);
  s = await box.open();
});

after(async () => {
  if (s) await s.close();
});

function xdotool(args) {
  return execFileSync(XDOTOOL, args).toString().trim();
}

// Another window takes the keyboard focus, then the program's window gets it back, as when the
// user works in a file manager and returns.
async function focusElsewhereAndBack(d) {
  const other = spawn(process.env.VESK_E2E_DRAG_SOURCE, ['1450', '20', media],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  other.stdout.on('data', (chunk) => { out += chunk; });
  try {
    await waitFor(d, async () => out.includes('ready'), 'the other window never showed');
    const [otherId] = xdotool(['search', '--name', '^vesk drag source$']).split('\n');
    xdotool(['windowfocus', '--sync', otherId]);
    await d.sleep(200);
    xdotool(['windowfocus', '--sync', windowIds()[0]]);
  } finally {
    other.kill();
  }
}

async function marks(d) {
  return (await d.findElements(By.css('.rename-row.conflict'))).length;
}

async function processDisabled(d) {
  return d.executeScript(
    "return [...document.querySelectorAll('.action-bar button')].find((b) =>" +
    " b.textContent === 'Process').disabled");
}

test('a planned name taken behind the window shows as a conflict when it comes back, and goes',
  { timeout: 60000 }, () => s.step('focus', async (d) => {
    await postDrop(d, [media]);
    await waitFor(d, async () => (await chips(d)).includes('Ready'), 'never ready');
    await closeProjectChooser(d);
    const planned = Object.values(await plannedNames(d));
    assert.strictEqual(planned.length, 2);
    assert.strictEqual(await marks(d), 0);
    assert.strictEqual(await processDisabled(d), false);

    const taken = path.join(media, planned[0]);
    fs.writeFileSync(taken, 'another program wrote this');
    await focusElsewhereAndBack(d);
    await waitFor(d, async () => (await marks(d)) === 1, 'the taken name was never marked');
    assert.strictEqual(await processDisabled(d), true);
    assert.deepStrictEqual(await texts(d, '.action-bar .summary-line'),
      ['naming conflicts must be resolved']);
    assert.deepStrictEqual(await texts(d, '.banner.amber li'), [`target exists: ${taken}`]);

    fs.rmSync(taken);
    await focusElsewhereAndBack(d);
    await waitFor(d, async () => (await marks(d)) === 0, 'the mark stayed after the file went');
    assert.strictEqual(await processDisabled(d), false);
    assert.deepStrictEqual(await texts(d, '.banner.amber'), []);
  }));

test("the job card's remove button shows only while the pointer is over the card",
  { timeout: 30000 }, () => s.step('hover', async (d) => {
    const win = await d.manage().window().getRect();
    const card = await d.findElement(By.css('.job-card'));
    const remove = await card.findElement(By.css('.job-remove'));
    const rect = await card.getRect();
    const header = await d.findElement(By.css('.column-header')).getRect();
    const move = (x, y) => xdotool(['mousemove', String(Math.round(win.x + x)),
      String(Math.round(win.y + y))]);

    move(header.x + 4, header.y + 4);
    await waitFor(d, async () => !(await remove.isDisplayed()), 'the ✕ showed without a hover');
    move(rect.x + rect.width / 2, rect.y + rect.height / 2);
    await waitFor(d, () => remove.isDisplayed(), 'the ✕ never showed under the pointer');
    move(header.x + 4, header.y + 4);
    await waitFor(d, async () => !(await remove.isDisplayed()), 'the ✕ stayed after the pointer left');
  }));
