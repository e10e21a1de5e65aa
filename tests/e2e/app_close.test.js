'use strict';

// Closing the window during a 1,000-file move run, then undoing it from a fresh program.
//
// A run of 1,000 renames in one folder takes a few milliseconds, less than a close request
// needs to arrive, so the test makes the moments itself: it holds the journal folder's lock (the
// run waits as Processing 0/1000, as behind another run in that folder), and it stops the
// program while the close request is put in its queue.
const { test, after } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawn } = require('node:child_process');
const {
  Sandbox, mxfNames, journal, texts, waitFor, waitText, clickButton, postDrop, chips, closeWindow,
  windowIds, closeProjectChooser, programPid, alive,
} =
  require('./app_harness');

const box = new Sandbox();
let s;
let holder;

after(async () => {
  release();
  if (s) await s.close();
});

// Takes the folder's lock as another run of any program would, until `release`.
async function hold(folder) {
  holder = spawn('flock', ['--close', folder, '-c', 'echo held; exec sleep 120'],
    { stdio: ['ignore', 'pipe', 'inherit'], detached: true });
  await new Promise((resolve, reject) => {
    holder.stdout.once('data', resolve);
    holder.once('exit', () => reject(new Error('flock ended before holding the lock')));
  });
}

function release() {
  if (!holder) return;
  try {
    process.kill(-holder.pid, 'SIGKILL');
  } catch (_) {
    // already gone
  }
  holder = null;
}

// Puts the program on the test's processor with a smaller share of it, so that its run advances
// in short slices between the test's looks at the folder even on a busy machine (a share that
// small still never starves it). Each step is best effort: without it the race is only likelier
// to be lost.
function slowDown(pid) {
  const quietly = (f) => {
    try {
      f();
    } catch (_) {
      // not allowed here
    }
  };
  quietly(() => execFileSync('taskset', ['-a', '-p', '-c', '0', String(pid)], { stdio: 'ignore' }));
  quietly(() => execFileSync('taskset', ['-a', '-p', '-c', '0', String(process.pid)],
    { stdio: 'ignore' }));
  // The program runs in its own session, so its scheduling group is weighed apart from ours.
  quietly(() => fs.writeFileSync(`/proc/${pid}/autogroup`, '10'));
}

function allProcessors() {
  try {
    execFileSync('taskset', ['-a', '-p', '-c', `0-${os.cpus().length - 1}`, String(process.pid)],
      { stdio: 'ignore' });
  } catch (_) {
    // left as it was
  }
}

async function until(fn, message, timeout = 15000) {
  const deadline = Date.now() + timeout;
  while (!fn()) {
    if (Date.now() > deadline) throw new Error(message);
    await new Promise((r) => setTimeout(r, 5));
  }
}

function statuses(media) {
  if (!fs.existsSync(path.join(media, 'rollback.vesk'))) return {};
  const counts = {};
  for (const run of journal(media).runs)
    for (const e of run.entries) counts[e.status] = (counts[e.status] || 0) + 1;
  return counts;
}

// Each planned file is under exactly one of its two names: nothing lost, nothing doubled.
function assertEachFileOnce(media) {
  for (const run of journal(media).runs) {
    for (const e of run.entries) {
      const there = [e.original_path, e.new_path].filter((p) => fs.existsSync(p));
      assert.strictEqual(there.length, 1, `${e.original_path} → ${e.new_path}: ${there}`);
    }
  }
}

// Drops the folder, waits until it is Ready and starts the run while the folder is locked.
async function startWaitingRun(d, media) {
  await postDrop(d, [media]);
  await waitFor(d, async () => (await chips(d)).includes('Ready'), 'never ready', 30000);
  await closeProjectChooser(d);
  await hold(media);
  await clickButton(d, 'Process', '.action-bar');
  await waitFor(d, async () => (await chips(d)).includes('Processing 0/1000'), 'run not waiting');
  await waitText(d, '.job-message', `Waiting for the run into ${media}`);
}

test('(g) a run waiting for another into its folder says so, and may still be removed',
  { timeout: 60000 }, async () => {
    const media = box.manyFiles('held', 1000);
    const original = mxfNames(media);
    s = await box.open();
    try {
      await s.step('remove-waiting', async (d) => {
        await startWaitingRun(d, media);
        await d.executeScript('document.querySelector(".job-card .job-remove").click()');
        await waitFor(d, async () => (await texts(d, '.job-card')).length === 0,
          'the job was not removed');
        release();
        // Given the folder, the removed run does not go on: nothing moves, nothing is journalled.
        await new Promise((r) => setTimeout(r, 1500));
        assert.deepStrictEqual(await texts(d, '.job-card'), []);
      });
    } finally {
      release();
      await s.close();
      s = null;
    }
    assert.deepStrictEqual(mxfNames(media), original);
    assert.deepStrictEqual(statuses(media), {});
  });

test('(h) an interrupted run is undone from a fresh program', { timeout: 100000 }, async () => {
  const media = box.manyFiles('card', 1000);
  const original = mxfNames(media);

  // Closed while the run waits for its folder: the window goes at once, the program ends
  // although its worker still waits, and nothing was moved or journalled.
  s = await box.open();
  await s.step('close-waiting', async (d) => {
    await startWaitingRun(d, media);
    const pid = programPid(s);
    await closeWindow(d, windowIds());
    await until(() => !alive(pid), 'the program outlived its window');
    assert.ok(holder, 'the lock was held throughout');
  });
  await s.close();
  release();
  assert.deepStrictEqual(mxfNames(media), original);
  assert.deepStrictEqual(statuses(media), {});

  // Closed while the run moves: the program is stopped once the first files carry new names,
  // the close request is queued, and both go on together. On a very busy machine the whole run
  // can still slip in before the stop; that attempt proves nothing, so it is made again on a
  // fresh folder.
  let moving = null;
  for (let attempt = 1; attempt <= 3 && !moving; ++attempt) {
    const folder = attempt === 1 ? media : box.manyFiles(`card${attempt}`, 1000);
    const names = mxfNames(folder);
    s = await box.open();
    let movedAtClose = 0;
    let journalAtClose = {};
    await s.step(`close-moving-${attempt}`, async (d) => {
      await startWaitingRun(d, folder);
      const pid = programPid(s);
      const ids = windowIds();
      const before = new Set(names);
      const moved = () => mxfNames(folder).filter((n) => !before.has(n)).length;
      slowDown(pid);
      release();
      // Watched without yielding: the whole run takes a few milliseconds of processor time.
      const deadline = Date.now() + 15000;
      while (moved() === 0 && Date.now() < deadline);
      process.kill(pid, 'SIGSTOP');
      movedAtClose = moved();
      // The run writes its outcomes at its end (and at least every second): entries still
      // Planned mean it had not ended when the close request went in.
      journalAtClose = statuses(folder);
      execFileSync(process.env.VESK_E2E_DRAG_SOURCE, ['--close', ids[0]]);
      process.kill(pid, 'SIGCONT');
      allProcessors();
      await until(() => !alive(pid), 'the program outlived its window');
    });
    await s.close();
    assert.ok(movedAtClose > 0, 'nothing moved before the close request');
    const movedAtEnd = mxfNames(folder).filter((n) => !names.includes(n)).length;
    console.error(`attempt ${attempt}: moved when the close was requested: ${movedAtClose}; ` +
      `when the program ended: ${movedAtEnd}; journal then: ${JSON.stringify(journalAtClose)}, ` +
      `at the end: ${JSON.stringify(statuses(folder))}`);
    assertEachFileOnce(folder);
    if ((journalAtClose.Planned || 0) > 0) moving = { folder, names };
  }
  assert.ok(moving, 'every run ended before its close request');

  s = await box.open();
  await s.step('close-undo', async (d) => {
    await postDrop(d, [moving.folder]);
    await waitText(d, '.modal-title', 'Vesk rename history found');
    await clickButton(d, 'Roll Back', '.modal-actions');
    await waitFor(d, async () => (await chips(d)).includes('Ready'), 'never ready', 30000);
    assert.deepStrictEqual(mxfNames(moving.folder), moving.names);
    assert.deepStrictEqual(await texts(d, '.job-sub'), ['JOB:000 · 1000 files']);
  });
});
