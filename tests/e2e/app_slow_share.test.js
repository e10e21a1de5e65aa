'use strict';

// A run on a share whose client caches writes and sends them at 5 MB/s, as NFS and SMB clients
// do for a slow NAS, in a folder with a long rename history: the journal's save moves the whole
// while, so the window never says that the folder is not answering, and the run is journalled
// whole.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const {
  Sandbox, mxfNames, journal, texts, waitFor, waitText, postDrop, clickButton,
  mountShare,
} = require('./app_harness');

const box = new Sandbox();
let share = null;
let s;
let disk;

// A journal of earlier runs of about 18 MB: more than its sync could send in 3 s at 5 MB/s were
// the cache to hold it whole.
function longHistory(folder, shared) {
  const entries = [];
  for (let i = 0; i < 45000; i++) {
    const name = `${'a'.repeat(120)}${i}`;
    entries.push({
      original_path: path.join(shared, `${name}.mxf`),
      new_path: path.join(shared, `${name}b.mxf`),
      status: 'Done',
    });
  }
  const runs = [{ created_utc: '2024-01-15T10:20:30Z', operation: 'move', entries }];
  fs.writeFileSync(path.join(folder, 'rollback.vesk'), JSON.stringify({ runs }, null, 2));
}

before(async () => {
  disk = box.mediaFolder(path.join('disk', 'Card'));
  longHistory(disk, path.join(box.root, 'share', 'Card'));
  share = await mountShare(path.join(box.root, 'disk'), path.join(box.root, 'share'), 0,
    ['writeback', 'write-rate=5000000']);
  if (share) s = await box.open();
});

after(async () => {
  if (s) await s.close();
  if (share) await share.unmount();
});

async function chip(d) {
  return (await texts(d, '.job-card.selectable .chip'))[0];
}

test('a run on a share that caches writes goes through without a word of not answering',
  { timeout: 100000 }, async (t) => {
    if (!share) return t.skip('the slow share cannot be mounted here (FUSE)');
    return s.step('write-cache-run', async (d) => {
      const originals = mxfNames(disk);
      await postDrop(d, [path.join(box.root, 'share', 'Card')]);
      await waitText(d, '.modal-title', 'Vesk rename history found', 30000);
      await clickButton(d, 'Continue', '.modal-actions');
      await waitFor(d, async () => (await chip(d)) === 'Ready', 'the job never ready', 30000);
      // A job that began with its history asks for no project.
      assert.deepStrictEqual(await texts(d, '.modal-title'), []);
      await waitFor(d, () => d.executeScript(
        "const b = [...document.querySelectorAll('.action-bar button')]" +
        ".find((e) => e.textContent.trim() === 'Process'); return !!b && !b.disabled"),
      'Process never enabled', 30000);

      await clickButton(d, 'Process', '.action-bar');
      // What the card and the action bar say, looked at all along the run.
      const said = new Set();
      const started = Date.now();
      for (;;) {
        for (const m of await texts(d, '.job-card .job-message')) said.add(m);
        for (const m of await texts(d, '.action-bar .summary-line')) said.add(m);
        const now = await chip(d);
        if (now === 'Done') break;
        assert.ok(Date.now() - started < 80000, `the run never ended: ${now}`);
        await new Promise((r) => setTimeout(r, 100));
      }
      assert.ok(Date.now() - started > 3000, 'the save was too quick to show anything');
      assert.deepStrictEqual([...said].filter((m) => /not answering/i.test(m)), []);

      // Every file renamed, and the run journalled after the earlier one, each entry done.
      const renamed = mxfNames(disk);
      assert.strictEqual(renamed.length, originals.length);
      assert.ok(renamed.every((f) => !originals.includes(f)), renamed.join(' '));
      const runs = journal(disk).runs;
      assert.strictEqual(runs.length, 2);
      assert.strictEqual(runs[0].entries.length, 45000);
      assert.deepStrictEqual(runs[1].entries.map((e) => e.status),
        originals.map(() => 'Done'));
    });
  });
