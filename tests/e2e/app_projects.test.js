'use strict';

// Projects in the real window: the chooser that opens after the first analysis under Default,
// create, rename, switch, delete, a run's History under a named project, and the last project
// current again after a restart. Checked on screen and in the memory database on disk.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const { By, Key } = require('selenium-webdriver');
const {
  Sandbox, journal, texts, waitFor, waitText, clickButton, postDrop, chips,
} = require('./app_harness');

const box = new Sandbox();
let s;
let media;

before(async () => {
  media = box.manyFiles('card', 2);
  s = await box.open();
});

after(async () => {
  if (s) await s.close();
});

// One query on the memory database file, rows as arrays.
function db(sql) {
  const out = execFileSync('python3', ['-c',
    'import json, sqlite3, sys\n' +
    'c = sqlite3.connect(sys.argv[1])\n' +
    'print(json.dumps(c.execute(sys.argv[2]).fetchall()))',
    box.env.VESK_MEMORY_DB, sql]);
  return JSON.parse(out);
}

function storedProjects() {
  return db('SELECT project FROM projects ORDER BY project').map((r) => r[0]);
}

function lastProject() {
  const rows = db("SELECT value FROM app_state WHERE key = 'last_project'");
  return rows.length ? rows[0][0] : null;
}

// The header's project name (the button also holds the caret icon's ligature).
async function header(d) {
  return d.executeScript("return document.querySelector('.project-display').firstChild.textContent");
}

async function waitHeader(d, name) {
  await waitFor(d, async () => (await header(d)) === name, `the header never read '${name}'`);
}

async function dialogOpen(d) {
  return (await texts(d, '.modal-title')).includes('Project');
}

async function openChooser(d) {
  await d.findElement(By.css('.project-display')).click();
  await waitFor(d, () => dialogOpen(d), 'the project chooser did not open');
}

async function row(d, label) {
  for (const r of await d.findElements(By.css('.project-option'))) {
    const names = await r.findElements(By.css('.project-option-name'));
    if (names.length && (await names[0].getText()).trim() === label) return r;
  }
  throw new Error(`no project row '${label}'`);
}

// A row's action buttons show while the pointer is over the row: the real pointer is moved
// there, then the button is clicked.
async function rowAction(d, label, title) {
  const r = await row(d, label);
  const win = await d.manage().window().getRect();
  const rect = await r.getRect();
  execFileSync(process.env.VESK_XDOTOOL || 'xdotool', ['mousemove',
    String(Math.round(win.x + rect.x + 8)), String(Math.round(win.y + rect.y + rect.height / 2))]);
  const button = await r.findElement(By.css(`button[title="${title}"]`));
  await waitFor(d, () => button.isDisplayed(), `'${title}' never showed`);
  await button.click();
}

// Creating a project while a job is analysed may offer its set-up: this flow skips it.
async function skipSetupOffer(d) {
  if ((await texts(d, '.modal-title')).some((t) => t.startsWith('Set up ')))
    await clickButton(d, 'Skip', '.modal');
}

async function create(d, name) {
  const input = await d.findElement(By.css('.project-new input'));
  await input.sendKeys(name);
  await waitFor(d, async () => (await input.getAttribute('value')) === name, 'typing was lost');
  await clickButton(d, 'Create', '.project-new');
  await waitHeader(d, name.trim());
  await skipSetupOffer(d);
}

async function markerBox(d) {
  for (const label of await d.findElements(By.css('.settings-bar label'))) {
    if ((await label.getText()).trim() === '_Hi/_Lo marker') return label.findElement(By.css('input'));
  }
  throw new Error('no "_Hi/_Lo marker" check box');
}

test('after an analysis under Default the chooser opens by itself; create trims the name',
  { timeout: 60000 }, () => s.step('chooser-create', async (d) => {
    await postDrop(d, [media]);
    await waitFor(d, async () => (await chips(d)).includes('Ready'), 'never ready');
    await waitFor(d, () => dialogOpen(d), 'the chooser did not open by itself');
    assert.strictEqual(await header(d), 'Default');
    // Nothing stored yet: no rows, and no media-mismatch note.
    assert.deepStrictEqual(await texts(d, '.project-option'), []);
    assert.deepStrictEqual(await texts(d, '.modal-note'), []);
    await clickButton(d, 'Close', '.modal-actions');
    await waitFor(d, async () => !(await dialogOpen(d)), 'Close left the chooser open');

    // A settings edit stores the default project; the next drop under it asks again.
    const marker = await markerBox(d);
    await marker.click();
    await waitFor(d, async () => !(await (await markerBox(d)).isSelected()), 'the box stayed ticked');
    assert.deepStrictEqual(db("SELECT project, res_marker FROM projects"), [['_default', 0]]);
    await postDrop(d, [media]);
    await waitFor(d, async () => (await chips(d)).filter((c) => c === 'Ready').length === 2,
      'the second job never became ready');
    await waitFor(d, () => dialogOpen(d), 'the chooser did not open after the second analysis');
    assert.deepStrictEqual(await texts(d, '.project-option-name'), ['Default']);
    assert.deepStrictEqual(await texts(d, '.project-option.selected .project-option-name'),
      ['Default']);

    await create(d, '  Show A  ');
    assert.strictEqual(await dialogOpen(d), false);
    // The new project starts with a copy of the editable settings.
    assert.deepStrictEqual(db('SELECT project, res_marker FROM projects ORDER BY project'),
      [['Show A', 0], ['_default', 0]]);
    assert.strictEqual(lastProject(), 'Show A');
  }));

test('rename with Enter, cancel a rename with Escape', { timeout: 40000 }, () =>
  s.step('rename', async (d) => {
    await openChooser(d);
    await rowAction(d, 'Show A', 'Rename project');
    const input = await d.findElement(By.css('.project-rename-row input'));
    await input.sendKeys(Key.END, Key.BACK_SPACE, 'B');
    await waitFor(d, async () => (await input.getAttribute('value')) === 'Show B', 'typing was lost');
    await input.sendKeys(Key.ENTER);
    await waitFor(d, async () => (await texts(d, '.project-option-name')).includes('Show B'),
      'the row was not renamed');
    await waitHeader(d, 'Show B');
    assert.deepStrictEqual(storedProjects(), ['Show B', '_default']);
    assert.strictEqual(lastProject(), 'Show B');

    await rowAction(d, 'Show B', 'Rename project');
    const again = await d.findElement(By.css('.project-rename-row input'));
    await again.sendKeys(' and more');
    await waitFor(d, async () => (await again.getAttribute('value')) === 'Show B and more',
      'typing was lost');
    await again.sendKeys(Key.ESCAPE);
    await waitFor(d, async () => (await d.findElements(By.css('.project-rename-row'))).length === 0,
      'Escape left the rename row open');
    assert.deepStrictEqual(await texts(d, '.project-option-name'), ['Default', 'Show B']);
    assert.deepStrictEqual(storedProjects(), ['Show B', '_default']);
    await waitHeader(d, 'Show B');
  }));

test('switch back to Default through its row; delete the current project', { timeout: 40000 },
  () => s.step('switch-delete', async (d) => {
    await (await (await row(d, 'Default')).findElement(By.css('.project-option-name'))).click();
    await waitHeader(d, 'Default');
    assert.strictEqual(await dialogOpen(d), false);
    assert.strictEqual(lastProject(), '_default');

    await openChooser(d);
    await (await (await row(d, 'Show B')).findElement(By.css('.project-option-name'))).click();
    await waitHeader(d, 'Show B');
    await openChooser(d);
    await rowAction(d, 'Show B', 'Delete project');
    await waitText(d, '.project-delete-label', 'Delete Show B?');
    await clickButton(d, 'Delete', '.project-delete-row');
    await waitHeader(d, 'Default');
    await waitFor(d, async () => !(await texts(d, '.project-option-name')).includes('Show B'),
      'the deleted row stayed');
    assert.deepStrictEqual(storedProjects(), ['_default']);
    assert.strictEqual(lastProject(), null);
    await clickButton(d, 'Close', '.modal-actions');
  }));

test('a run processed under a named project is listed in its History', { timeout: 60000 }, () =>
  s.step('history', async (d) => {
    await openChooser(d);
    await create(d, 'Show C');
    await clickButton(d, 'Process', '.action-bar');
    await waitFor(d, async () => (await texts(d, '.column .job-card .chip')).includes('Done'),
      'never done');
    const runs = journal(media).runs;
    assert.strictEqual(runs.length, 1);
    assert.strictEqual(runs[0].entries.length, 2);

    await d.findElement(By.css('.history-header .collapse-toggle')).click();
    const line = `${runs[0].created_utc} · ${runs[0].operation} · 2 files`;
    await waitText(d, '.history-entry-meta', line);
    assert.deepStrictEqual(await texts(d, '.history-entry-meta'), [line]);
    assert.strictEqual(runs[0].operation, 'move');
    assert.deepStrictEqual(await texts(d, '.history-entry .chip'), ['Done']);
    assert.deepStrictEqual(await texts(d, '.history-entry .path'), ['card']);
    assert.deepStrictEqual(await texts(d, '.history-header .summary-line'), ['1 runs']);
    assert.deepStrictEqual(db("SELECT folder FROM project_folders WHERE project = 'Show C'"),
      [[media]]);
  }));

test('after a restart the last project is current again', { timeout: 60000 }, async () => {
  await s.close();
  s = await box.open();
  await s.step('restart', async (d) => {
    await waitHeader(d, 'Show C');
    assert.strictEqual(lastProject(), 'Show C');
    await d.findElement(By.css('.history-header .collapse-toggle')).click();
    await waitFor(d, async () => (await texts(d, '.history-entry-meta')).length === 1,
      'the run is not listed after the restart');
  });
});
