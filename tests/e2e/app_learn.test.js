'use strict';

// Audio-label learning and the set-up offer of a new project, in the real window.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { By } = require('selenium-webdriver');
const {
  Sandbox, texts, waitFor, waitText, clickButton, postDrop, plannedNames, chips,
  closeProjectChooser,
} = require('./app_harness');

const box = new Sandbox();
let s;
let media;

before(async () => {
  // Packages SHOW_A_… and SHOW_B_…: cameras A and B, a picture and a sound file each.
  media = box.mediaFolder('card');
  s = await box.open();
});

after(async () => {
  if (s) await s.close();
});

async function noModal(d, message) {
  await waitFor(d, async () => (await texts(d, '.modal-overlay')).length === 0, message);
}

async function headerButton(d, title) {
  return d.findElement(By.css(`.header-btn[title="${title}"]`));
}

test('learn dialog: a typed label with a space reaches the plan', { timeout: 60000 }, () =>
  s.step('learn', async (d) => {
    await postDrop(d, [media]);
    await waitFor(d, async () => (await chips(d)).includes('Ready'), 'never ready');
    await closeProjectChooser(d);

    await (await headerButton(d, 'Learn audio channel labels')).click();
    await waitText(d, '.modal-title', 'Learn audio channels');
    assert.deepStrictEqual(await texts(d, '.modal-learn-progress-label'), ['Camera 1 of 2']);
    assert.deepStrictEqual(await texts(d, '.learn-hint'), ['Auto-detected: A']);
    assert.deepStrictEqual(await texts(d, '.learn-channel-id'), ['A01']);

    // Real keystrokes: every one goes through the program and the field is patched back.
    const field = await d.findElement(By.css('.learn-channel-row input'));
    await field.click();
    await field.sendKeys('Boom L');
    await waitFor(d, async () => (await field.getAttribute('value')) === 'Boom L',
      'the label field lost its space');
    await d.sleep(300);
    assert.strictEqual(await field.getAttribute('value'), 'Boom L');

    await clickButton(d, 'Next camera', '.modal-actions');
    await waitText(d, '.modal-learn-progress-label', 'Camera 2 of 2');
    assert.deepStrictEqual(await texts(d, '.learn-hint'), ['Auto-detected: B']);
    await clickButton(d, 'Apply', '.modal-actions');
    await noModal(d, 'the learn dialog stayed open');

    const before = await plannedNames(d);
    assert.ok(!Object.values(before).some((n) => n.includes('Boom L')), 'labels used unasked');
    const toggle = await d.findElement(By.xpath(
      "//div[contains(@class,'settings-bar')]//label[contains(., 'Use learned audio labels')]//input"));
    await toggle.click();
    await waitFor(d, async () => (await plannedNames(d))['clip1_A01.0a1b2c41.mxf']
      .includes('_Boom L_A01'), 'the plan does not carry the label');
    const names = await plannedNames(d);
    assert.match(names['clip1_A01.0a1b2c41.mxf'], /^SHOW_A_240115_10h20m30s-02_.*Boom L_A01\.mxf$/);
    assert.ok(!names['clip2_A01.0a1b2c42.mxf'].includes('Boom L'), 'camera B got A\'s label');
    assert.strictEqual(names['clip1_V01.0a1b2c31.mxf'], before['clip1_V01.0a1b2c31.mxf']);
  }));

test('a new project with a job loaded offers set-up: the wizard, then the learning',
  { timeout: 60000 }, () => s.step('setup', async (d) => {
    await d.findElement(By.css('.project-display')).click();
    await waitText(d, '.modal-title', 'Project');
    await d.findElement(By.css('.project-new input')).sendKeys('Show');
    await clickButton(d, 'Create', '.project-new');

    await waitText(d, '.modal-title', 'Set up Show');
    const options = async () => driverClasses(d, '.slash-option');
    assert.deepStrictEqual(await options(), [true, false]);
    // A click on the box toggles it once.
    const boxes = await d.findElements(By.css('.slash-option input[type="checkbox"]'));
    await boxes[1].click();
    await waitFor(d, async () => (await options())[1] === true, 'audio labels not ticked');
    await d.sleep(300);
    assert.deepStrictEqual(await options(), [true, true]);
    assert.strictEqual(await boxes[1].isSelected(), true);

    await clickButton(d, 'Continue', '.modal-actions');
    await waitText(d, '.modal-title', 'New naming convention');
    // Through every name of the wizard; the learning opens after the last one.
    for (let i = 0; i < 5; i++) {
      const titles = await texts(d, '.modal-title');
      if (!titles.includes('New naming convention')) break;
      const before = (await texts(d, '.modal-sub')).join('|');
      await clickButton(d, 'Skip', '.modal-actions');
      await waitFor(d, async () => (await texts(d, '.modal-sub')).join('|') !== before,
        'the wizard did not move on');
    }
    await waitText(d, '.modal-title', 'Learn audio channels');
    assert.deepStrictEqual(await texts(d, '.modal-learn-progress-label'), ['Camera 1 of 2']);
    await clickButton(d, 'Cancel', '.modal-actions');
    await noModal(d, 'the learn dialog stayed open');
    assert.ok((await texts(d, '.project-display'))[0].startsWith('Show'), 'not in project Show');
  }));

// Whether each element of `css` carries the class "selected".
async function driverClasses(d, css) {
  return d.executeScript(
    'return [...document.querySelectorAll(arguments[0])].map((e) => e.classList.contains("selected"))',
    css);
}
