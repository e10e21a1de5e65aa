'use strict';

// The plan list of a large job keeps the user's place in the real window: a conflict banner that
// comes and goes while the user types leaves the field where it is, End shows the last row, and
// scrolling down the list shows every row once, whatever the rows' heights.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { By, Key } = require('selenium-webdriver');
const {
  Sandbox, mxfNames, waitFor, texts, postDrop, chips, closeProjectChooser,
} = require('./app_harness');

const FILES = 300;
const box = new Sandbox();
let s;
let media;
let files;

before(async () => {
  media = box.manyFiles('Card 1', FILES);
  files = mxfNames(media);
  s = await box.open();
  await s.step('drop', async (d) => {
    await postDrop(d, [media]);
    await waitFor(d, async () => (await chips(d)).includes('Ready'), 'never ready');
    await closeProjectChooser(d);
  });
});

after(async () => {
  if (s) await s.close();
});

// Returns once the page has applied no batch for several frames and a while (the list reported
// what it shows and C++ answered); fails when batches keep coming for 8 s. Counted in time as well
// as frames: on a busy machine C++ may answer later than six frames, and frames may come too
// slowly to count to a limit within the script timeout.
async function settle(d) {
  const quiet = await d.executeAsyncScript(
    'const done = arguments[arguments.length - 1];' +
    'const start = performance.now();' +
    'let last = window.vesk.batches, frames = 0, since = start;' +
    'const frame = () => requestAnimationFrame(() => {' +
    '  const now = performance.now();' +
    '  if (window.vesk.batches !== last) { last = window.vesk.batches; frames = 0; since = now; }' +
    '  if (++frames >= 6 && now - since >= 150) done(true);' +
    '  else if (now - start > 8000) done(false); else frame();' +
    '});' +
    'frame();');
  assert.ok(quiet, 'the list never settled');
}

// The list's scrolling column: its view, scroll position and the field and banners above it.
async function layout(d) {
  return d.executeScript(
    "const body = document.querySelector('[data-window]');" +
    'const view = body.getBoundingClientRect();' +
    "const prefix = [...document.querySelectorAll('.settings-bar label')]" +
    "  .find((l) => l.firstChild.textContent === 'Prefix');" +
    "const banner = document.querySelector('.banner.amber');" +
    'const rel = (e) => { const r = e.getBoundingClientRect();' +
    '  return { top: r.top - view.top, bottom: r.bottom - view.top }; };' +
    'return { scrollTop: body.scrollTop, height: body.clientHeight,' +
    '  scrollHeight: body.scrollHeight,' +
    "  field: prefix ? rel(prefix.querySelector('input')) : null," +
    '  banner: banner ? rel(banner) : null,' +
    "  conflicts: banner ? banner.querySelectorAll('li').length : 0 };");
}

// The current names of the rows in the column's view, top to bottom, and whether a stand-in
// for rows not in the page shows there.
async function rowsInView(d) {
  return d.executeScript(
    "const body = document.querySelector('[data-window]');" +
    'const view = body.getBoundingClientRect();' +
    'const inView = (e) => { const r = e.getBoundingClientRect();' +
    '  return r.bottom > view.top && r.top < view.bottom && r.height > 0; };' +
    "return { rows: [...body.querySelectorAll('.rename-row')].filter(inView)" +
    "    .map((r) => r.querySelector('.old-name').textContent)," +
    "  gaps: [...body.querySelectorAll('.plan-gap')].filter(inView).length };");
}

async function prefixField(d) {
  return d.findElement(By.xpath("//label[contains(., 'Prefix')]/input"));
}

// The first `count` new names the plan shows.
async function newNames(d, count) {
  return (await texts(d, '.rename-row .new-name')).slice(0, count);
}

// Extra rules on the page's own style sheet, to give the rows other heights.
async function restyle(d, rules) {
  await d.executeScript(
    "let st = document.getElementById('test-rows');" +
    "if (!st) { st = document.createElement('style'); st.id = 'test-rows';" +
    '  document.head.appendChild(st); }' +
    'st.textContent = arguments[0];', rules);
}

test('a conflict that comes and goes while typing leaves the field where it is',
  { timeout: 90000 }, () => s.step('typing', async (d) => {
    await d.executeScript(
      "const sel = document.querySelector('.settings-bar select');" +
      "sel.value = 'variables'; sel.dispatchEvent(new Event('change', { bubbles: true }));");
    await waitFor(d, async () => (await d.findElements(
      By.xpath("//label[contains(., 'Prefix')]/input"))).length === 1, 'no Prefix field');
    // One name per package, so that only the files written below collide.
    await d.executeScript(
      "const input = document.evaluate(\"//label[contains(., 'Pattern')]/input\", document," +
      '  null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;' +
      "input.value = '{prefix}{package_name}';" +
      "input.dispatchEvent(new Event('input', { bubbles: true }));");
    await waitFor(d, async () => (await layout(d)).banner === null, 'the names collide');
    const plain = await newNames(d, 10);

    // A one-line banner with the field a little scrolled, a ten-line one from the very top.
    for (const { prefix, conflicts, scrollTop } of [
      { prefix: 'ZQ', conflicts: 1, scrollTop: 9 },
      { prefix: 'ZW', conflicts: 10, scrollTop: 0 },
    ]) {
      const field = await prefixField(d);
      await field.sendKeys(prefix);
      await waitFor(d, async () => (await newNames(d, 1))[0] !== plain[0], 'names never changed');
      const taken = await newNames(d, conflicts);
      await field.sendKeys(Key.BACK_SPACE, Key.BACK_SPACE);
      await waitFor(d, async () => (await newNames(d, 1))[0] === plain[0], 'names never came back');
      for (const name of taken) fs.writeFileSync(path.join(media, name), 'taken');

      await d.executeScript("document.querySelector('[data-window]').scrollTop = arguments[0]",
        scrollTop);
      await settle(d);
      const start = await layout(d);
      assert.strictEqual(start.scrollTop, scrollTop);
      assert.ok(start.field.top >= 0, JSON.stringify(start));

      await field.sendKeys(prefix[0]);
      await waitFor(d, async () => (await newNames(d, 1))[0] !== plain[0], 'names never changed');
      await field.sendKeys(prefix[1]);
      await waitFor(d, async () => (await layout(d)).conflicts === conflicts, 'no banner');
      await settle(d);
      const shown = await layout(d);
      assert.strictEqual(shown.field.top, start.field.top, JSON.stringify({ start, shown }));
      assert.ok(shown.banner.top >= 0 && shown.banner.bottom <= shown.height,
        JSON.stringify(shown));

      await field.sendKeys(Key.BACK_SPACE);
      await waitFor(d, async () => (await layout(d)).banner === null, 'the banner stayed');
      await settle(d);
      const gone = await layout(d);
      assert.strictEqual(gone.field.top, start.field.top, JSON.stringify({ start, gone }));
      assert.strictEqual(gone.scrollTop, scrollTop);

      await field.sendKeys(Key.BACK_SPACE);
      await waitFor(d, async () => (await newNames(d, 1))[0] === plain[0], 'names never came back');
      for (const name of taken) fs.rmSync(path.join(media, name));
    }
  }));

// Row heights as styled, taller and shorter than the list's estimate; the short ones fit more
// lines in the view than the list renders beyond each end of it.
const heights = [
  { name: 'as styled', rules: '' },
  { name: 'taller', rules: '[data-window] .rename-row { min-height: 61px; }' },
  {
    name: 'shorter',
    rules: '.column-body[data-window] { gap: 0; }' +
      '[data-window] .group-card { padding: 0 4px; border-width: 0; }' +
      '[data-window] .group-header, [data-window] .rename-row {' +
      '  height: 10px; margin: 0; padding: 0; font-size: 8px; line-height: 9px; }',
  },
];

test('End shows the last row with nothing blank below it', { timeout: 60000 }, () =>
  s.step('end', async (d) => {
    // The lines the page last reported in view. The handler is held: once nothing holds it, it
    // is collected and the page posts through a new one without the hook.
    await d.executeScript(
      'const handler = window.webkit.messageHandlers.vesk;' +
      'window.__handler = handler;' +
      'const post = handler.postMessage.bind(handler);' +
      'handler.postMessage = (m) => {' +
      "  const msg = JSON.parse(m); if (msg.event === 'scroll') window.__inView = msg.value;" +
      '  post(m); };');
    for (const { name, rules } of heights) {
      await restyle(d, rules);
      await d.executeScript("document.querySelector('[data-window]').scrollTop = 0");
      await settle(d);
      await d.executeScript('window.__inView = null');
      // The key goes to the list the user last clicked in.
      await d.findElement(By.css('.rename-row .old-name')).click();
      await d.actions().sendKeys(Key.END).perform();
      await settle(d);
      const end = await d.executeScript(
        "const body = document.querySelector('[data-window]');" +
        'const view = body.getBoundingClientRect();' +
        "const rows = body.querySelectorAll('.rename-row');" +
        'const last = rows[rows.length - 1].getBoundingClientRect();' +
        'const card = body.lastElementChild.getBoundingClientRect();' +
        'return { last: rows[rows.length - 1].querySelector(\'.old-name\').textContent,' +
        '  rowBottom: last.bottom - view.top, cardBottom: card.bottom - view.top,' +
        '  height: body.clientHeight, padding: parseFloat(getComputedStyle(body).paddingBottom),' +
        "  gapAfter: body.lastElementChild.classList.contains('plan-gap')," +
        '  inView: window.__inView };');
      const seen = JSON.stringify({ name, end });
      assert.strictEqual(end.last, files[files.length - 1], seen);
      assert.strictEqual(end.gapAfter, false, seen);
      assert.strictEqual(Number(String(end.inView).split(' ')[1]), 2 * FILES - 1, seen);
      assert.ok(end.rowBottom <= end.height, seen);
      // Below the last card only the column's own padding.
      assert.ok(Math.abs(end.height - end.padding - end.cardBottom) <= 1, seen);
    }
    await restyle(d, '');
  }));

test('scrolling down the list shows every row once', { timeout: 90000 }, () =>
  s.step('scroll', async (d) => {
    for (const { name, rules } of heights) {
      await restyle(d, rules);
      await d.executeScript("document.querySelector('[data-window]').scrollTop = 0");
      await settle(d);
      const steps = [];
      for (;;) {
        const seen = await rowsInView(d);
        assert.strictEqual(seen.gaps, 0, `${name}: rows missing from the view at step ${steps.length}`);
        steps.push(seen.rows);
        const moved = await d.executeScript(
          "const body = document.querySelector('[data-window]');" +
          'const before = body.scrollTop;' +
          'body.scrollTop += Math.floor(body.clientHeight * 3 / 4);' +
          'return body.scrollTop !== before;');
        if (!moved) break;
        await settle(d);
      }
      // Each view shows consecutive rows, and going down the rows come in order, each once.
      let next = 0;
      let top = 0;
      for (const [i, rows] of steps.entries()) {
        assert.ok(rows.length > 0, `${name}: nothing in view at step ${i}`);
        const at = files.indexOf(rows[0]);
        assert.deepStrictEqual(rows, files.slice(at, at + rows.length), `${name}: step ${i}`);
        assert.ok(at >= top && at <= next && at + rows.length >= next,
          `${name}: step ${i} shows rows ${at}-${at + rows.length - 1} after ${top}-${next - 1}`);
        top = at;
        next = at + rows.length;
      }
      assert.strictEqual(next, files.length, `${name}: the last rows were never shown`);
    }
    await restyle(d, '');
  }));
