'use strict';

// A share that stops answering, as a hard-mounted network share whose server went away: the
// window goes on answering, Process waits for the plan's check, and the program closes at once.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { By, until } = require('selenium-webdriver');
const {
  Sandbox, mxfNames, journal, texts, waitFor, waitText, postDrop, plannedNames, clickButton,
  closeProjectChooser, closeWindow, windowIds, programPid, alive, mountShare, WAIT,
} = require('./app_harness');

const box = new Sandbox();
let share = null;
let s;
let local;
let other;
let disk;
let shared;

before(async () => {
  local = box.mediaFolder('Local');
  other = box.mediaFolder('Other');
  disk = box.mediaFolder(path.join('disk', 'Card'));
  share = await mountShare(path.join(box.root, 'disk'), path.join(box.root, 'share'));
  shared = path.join(box.root, 'share', 'Card');
  if (share) s = await box.open();
});

after(async () => {
  if (s) await s.close();
  if (share) await share.unmount();
});

// Runs `fn` as the step `name`, or skips without a share.
function onShare(name, fn) {
  return (t) => {
    if (!share) return t.skip('the slow share cannot be mounted here (FUSE)');
    return s.step(name, fn);
  };
}

async function reason(d) {
  return (await texts(d, '.action-bar .summary-line'))[0] || '';
}

async function processEnabled(d) {
  return d.executeScript(
    "const b = [...document.querySelectorAll('.action-bar button')]" +
    ".find((e) => e.textContent.trim() === 'Process'); return !!b && !b.disabled");
}

// The chips of the Jobs column.
async function jobChips(d) {
  return texts(d, '.job-card.selectable .chip');
}

async function selectedTitle(d) {
  return (await texts(d, '.job-card.selected .job-title'))[0];
}

async function selectJob(d, index) {
  await d.executeScript(
    'document.querySelectorAll(".column .job-card.selectable")[arguments[0]].click()', index);
}

test('a key in Prefix and a drop from a stalled share leave the window answering',
  { timeout: 90000 }, onShare('stalled-share', async (d) => {
    await postDrop(d, [local]);
    await waitFor(d, async () => (await jobChips(d))[0] === 'Ready', 'local job never ready', 30000);
    await closeProjectChooser(d);
    await postDrop(d, [shared]);
    await waitFor(d, async () => (await jobChips(d))[1] === 'Ready', 'share job never ready', 30000);
    await closeProjectChooser(d);
    // Variables mode shows the Prefix field.
    await d.executeScript(
      'const sel = document.querySelector(".settings-bar select");' +
      'sel.value = "variables"; sel.dispatchEvent(new Event("change", { bubbles: true }));');
    const prefix = await d.wait(until.elementLocated(
      By.xpath("//label[contains(., 'Prefix')]/input")), WAIT);
    await waitFor(d, () => processEnabled(d), 'the plan of the share job was never checked');

    share.stall();
    // The new names show at once from the settings; the check waits on the share.
    await prefix.sendKeys('X');
    await waitFor(d, async () => Object.values(await plannedNames(d)).every((n) => n.startsWith('X_')),
      'the new names did not show');
    assert.ok(!(await processEnabled(d)), 'Process open before the check came back');
    assert.ok(['checking the new names against the disk', 'the folder is not answering']
      .includes(await reason(d)), await reason(d));

    // A click on another job takes effect while the share still does not answer.
    await selectJob(d, 0);
    await waitFor(d, async () => (await selectedTitle(d)) === 'Local', 'the click took no effect');
    await waitFor(d, () => processEnabled(d), 'the local job was not checked');

    // A drop from the stalled share: the job shows at once and says its folder is not answering.
    await postDrop(d, [shared]);
    await waitFor(d, async () => (await jobChips(d))[2] === 'Looking for rollback file',
      'the dropped job did not show');
    await selectJob(d, 0);
    await waitFor(d, async () => (await selectedTitle(d)) === 'Local', 'the click took no effect');
    await waitText(d, '.job-card .job-message', 'The folder is not answering');

    // Removed, it is gone at once.
    await d.executeScript(
      'document.querySelectorAll(".column .job-card.selectable")[2]' +
      '.querySelector(".job-remove").click()');
    await waitFor(d, async () => (await jobChips(d)).length === 2, 'the job was not removed');
  }));

test('Process waits for the check of the plan shown; answering again, the run goes through',
  { timeout: 90000 }, onShare('stalled-process', async (d) => {
    // The share job, its check still out on the stalled share.
    await selectJob(d, 1);
    await waitFor(d, async () => (await selectedTitle(d)) === 'Card', 'the click took no effect');
    await waitFor(d, async () => (await reason(d)) === 'the folder is not answering',
      'the job did not say that its folder is not answering');
    assert.ok(!(await processEnabled(d)));
    const original = mxfNames(disk);

    share.answer();
    await waitFor(d, () => processEnabled(d), 'the check never came back', 30000);
    const planned = Object.values(await plannedNames(d)).sort();
    assert.ok(planned.every((n) => n.startsWith('X_')), planned.join(' '));
    await d.executeScript(
      "[...document.querySelectorAll('.action-bar button')]" +
      ".find((e) => e.textContent.trim() === 'Process').click()");
    await waitFor(d, async () => (await texts(d, '.column .job-card .chip')).includes('Done'),
      'the run never ended', 30000);
    await waitText(d, '.summary-line', `${original.length} succeeded · 0 failed`);
    assert.deepStrictEqual(mxfNames(disk), planned);
    assert.strictEqual(journal(disk).runs.length, 1);
  }));

test('a run whose share stops answering says so, and ends once the share answers',
  { timeout: 90000 }, onShare('stalled-run', async (d) => {
    // The share's folder again: its drop asks about the run just made.
    await postDrop(d, [shared]);
    await waitText(d, '.modal-title', 'Vesk rename history found');
    await clickButton(d, 'Continue', '.modal-actions');
    await waitFor(d, async () => (await jobChips(d))[2] === 'Ready', 'the job never ready', 30000);
    const prefix = await d.findElement(By.xpath("//label[contains(., 'Prefix')]/input"));
    await prefix.sendKeys('Y');
    await waitFor(d, async () => Object.values(await plannedNames(d)).every((n) => n.startsWith('XY_')),
      'the new names did not show');
    await waitFor(d, () => processEnabled(d), 'the plan was never checked');
    const planned = Object.values(await plannedNames(d)).sort();

    share.stall();
    await clickButton(d, 'Process', '.action-bar');
    await waitText(d, '.job-card .job-message', 'The folder is not answering');
    assert.strictEqual(await reason(d), 'the folder is not answering');
    assert.ok((await jobChips(d))[2].startsWith('Processing'), (await jobChips(d))[2]);

    share.answer();
    await waitFor(d, async () => (await jobChips(d))[2] === 'Done', 'the run never ended', 30000);
    assert.deepStrictEqual(mxfNames(disk), planned);
    assert.strictEqual(journal(disk).runs.length, 2);
    assert.deepStrictEqual(await texts(d, '.job-card .job-message'), []);
    // Removed: the next test starts from the two jobs before.
    await d.executeScript(
      'document.querySelectorAll(".column .job-card.selectable")[2]' +
      '.querySelector(".job-remove").click()');
    await waitFor(d, async () => (await jobChips(d)).length === 2, 'the job was not removed');
  }));

test('jobs queued behind a question go on beside one whose share stopped answering',
  { timeout: 120000 }, onShare('stalled-queue', async (d) => {
    // A local folder with a run of its own, beside the share's.
    await postDrop(d, [other]);
    await waitFor(d, async () => (await jobChips(d))[2] === 'Ready', 'the job never ready', 30000);
    await closeProjectChooser(d);
    await waitFor(d, () => processEnabled(d), 'the plan was never checked');
    await clickButton(d, 'Process', '.action-bar');
    await waitFor(d, async () => (await jobChips(d))[2] === 'Done', 'the run never ended', 30000);

    // Each drop asks first: the question of the first, the other two queued behind it.
    await postDrop(d, [other]);
    await waitText(d, '.modal-title', 'Vesk rename history found');
    await postDrop(d, [shared]);
    await postDrop(d, [other]);
    await waitFor(d, async () => {
      const c = await jobChips(d);
      return c[4] === 'Rollback file found' && c[5] === 'Rollback file found';
    }, 'the drops were not queued');

    share.stall();
    await clickButton(d, 'Continue', '.modal-actions');
    // The local job asks again, not held up by the one looking at the stalled share.
    await waitFor(d, async () => (await jobChips(d))[5] === 'Rollback file found' &&
      (await texts(d, '.rollback-folder-dir')).includes(other), 'the local job did not ask again');
    assert.strictEqual((await jobChips(d))[4], 'Looking for rollback file');
    await clickButton(d, 'Continue', '.modal-actions');
    await waitFor(d, async () => (await jobChips(d))[5] === 'Ready', 'the local job never ready');
    // Only the job on the share says that its folder is not answering.
    const cardMessages = () => d.executeScript(
      'return [...document.querySelectorAll(".column .job-card.selectable")]' +
      '.map((c) => [...c.querySelectorAll(".job-message")].map((m) => m.textContent).join())');
    await waitFor(d, async () => (await cardMessages())[4] === 'The folder is not answering',
      'the job on the share did not say its folder is not answering');
    assert.deepStrictEqual(await cardMessages(d), ['', '', '', '', 'The folder is not answering', '']);

    // Removing it changes nothing for the others.
    const before = await jobChips(d);
    await d.executeScript(
      'document.querySelectorAll(".column .job-card.selectable")[4]' +
      '.querySelector(".job-remove").click()');
    await waitFor(d, async () => (await jobChips(d)).length === 5, 'the job was not removed');
    assert.deepStrictEqual(await jobChips(d), before.filter((_, i) => i !== 4));
    assert.strictEqual((await texts(d, '.modal-title')).length, 0);

    share.answer();
    // Back to the two jobs the next test starts from.
    for (const i of [4, 3, 2]) {
      await d.executeScript(
        'document.querySelectorAll(".column .job-card.selectable")[arguments[0]]' +
        '.querySelector(".job-remove").click()', i);
      await waitFor(d, async () => (await jobChips(d)).length === i, 'the job was not removed');
    }
  }));

test('an analysis and an undo on a share that stops answering say so, and go on once it answers',
  { timeout: 120000 }, onShare('stalled-analysis-undo', async (d) => {
    const cardMessages = () => d.executeScript(
      'return [...document.querySelectorAll(".column .job-card.selectable")]' +
      '.map((c) => [...c.querySelectorAll(".job-message")].map((m) => m.textContent).join())');
    // Continue in the share folder's question: its analysis waits on the stalled share.
    await postDrop(d, [shared]);
    await waitText(d, '.modal-title', 'Vesk rename history found');
    share.stall();
    await clickButton(d, 'Continue', '.modal-actions');
    await waitFor(d, async () => (await cardMessages())[2] === 'The folder is not answering',
      'the analysis did not say that its folder is not answering');
    assert.ok((await jobChips(d))[2].startsWith('Analyzing'), (await jobChips(d))[2]);
    assert.strictEqual(await reason(d), 'the folder is not answering');
    share.answer();
    await waitFor(d, async () => (await jobChips(d))[2] === 'Ready', 'the job never ready', 30000);
    assert.deepStrictEqual(await cardMessages(), ['', '', '']);

    // Its run, then its undo from the Processed column while the share does not answer.
    await waitFor(d, () => processEnabled(d), 'the plan was never checked');
    await clickButton(d, 'Process', '.action-bar');
    await waitFor(d, async () => (await jobChips(d))[2] === 'Done', 'the run never ended', 30000);
    share.stall();
    // The card of this job's run is the last one with a Rollback button.
    await d.executeScript(
      "const b = [...document.querySelectorAll('.result-actions button')]" +
      ".filter((e) => e.textContent.trim() === 'Rollback'); b[b.length - 1].click()");
    await waitFor(d, async () => (await cardMessages())[2] === 'The folder is not answering',
      'the undo did not say that its folder is not answering');
    share.answer();
    // Names the run kept as they were cannot be undone: the card says so, and nothing else.
    await waitFor(d, async () => (await cardMessages())[2].startsWith('Rollback complete: '),
      'the undo never ended', 30000);
    assert.deepStrictEqual((await cardMessages()).slice(0, 2), ['', '']);
    // Removed: the next test starts from the two jobs before.
    await d.executeScript(
      'document.querySelectorAll(".column .job-card.selectable")[2]' +
      '.querySelector(".job-remove").click()');
    await waitFor(d, async () => (await jobChips(d)).length === 2, 'the job was not removed');
  }));

test('the History lists the runs of the folders that answer and names one that does not',
  { timeout: 90000 }, onShare('stalled-history', async (d) => {
    // A named project whose recorded folders are a local one and the share's, each with runs.
    await d.findElement(By.css('.project-display')).click();
    await waitFor(d, async () => (await texts(d, '.modal-title')).includes('Project'),
      'the project chooser did not open');
    const input = await d.findElement(By.css('.project-new input'));
    await input.sendKeys('Show S');
    await clickButton(d, 'Create', '.project-new');
    await waitFor(d, async () => !(await texts(d, '.modal-title')).includes('Project'),
      'the project chooser stayed open');
    if ((await texts(d, '.modal-title')).some((t) => t.startsWith('Set up ')))
      await clickButton(d, 'Skip', '.modal');
    execFileSync('python3', ['-c',
      'import sqlite3, sys\n' +
      'c = sqlite3.connect(sys.argv[1])\n' +
      'c.executemany("INSERT INTO project_folders VALUES (?, ?)", [("Show S", f) for f in sys.argv[2:]])\n' +
      'c.commit()',
      box.env.VESK_MEMORY_DB, other, shared]);
    const localRuns = journal(other).runs.length;
    const shareRuns = journal(disk).runs.length;

    share.stall();
    await d.findElement(By.css('.history-header .collapse-toggle')).click();
    await waitFor(d, async () => (await texts(d, '.history-entry-meta')).length === localRuns,
      "the local folder's runs were not listed");
    await waitText(d, '.history-list .banner', `The folder ${shared} is not answering`);
    assert.deepStrictEqual(await texts(d, '.history-entry .path'),
      new Array(localRuns).fill('Other'));

    share.answer();
    await waitFor(d, async () =>
      (await texts(d, '.history-entry-meta')).length === localRuns + shareRuns,
    "the share's runs were not listed once it answered", 30000);
    assert.deepStrictEqual(await texts(d, '.history-list .banner'), []);
  }));

test('closing the program while a share is stalled exits at once',
  { timeout: 90000 }, onShare('stalled-close', async (d) => {
    await selectJob(d, 0);
    await waitFor(d, () => processEnabled(d), 'the local job was not checked');
    share.stall();
    // Work stuck on the share: the dropped folder's history lookup.
    await postDrop(d, [shared]);
    await waitFor(d, async () => (await jobChips(d)).length === 3, 'the dropped job did not show');
    const pid = programPid(s);
    await closeWindow(d, windowIds());
    const deadline = Date.now() + WAIT;
    while (alive(pid) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
    assert.ok(!alive(pid), 'the program outlived its window');
  }));
