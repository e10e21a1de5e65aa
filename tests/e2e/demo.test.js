'use strict';

const { test: nodeTest, before, after } = require('node:test');
const assert = require('node:assert');
const { By, Key, until } = require('selenium-webdriver');
const { Session } = require('./harness');

const DEMO = process.env.VESK_E2E_DEMO;
// Every test has a bound of its own.
const test = (name, fn) => nodeTest(name, { timeout: 30000 }, fn);
const WAIT = 5000;
let s;

async function textOf(driver, css) {
  return driver.findElement(By.css(css)).getText();
}

async function waitText(driver, css, expected) {
  const el = await driver.wait(until.elementLocated(By.css(css)), WAIT);
  await driver.wait(async () => (await el.getText()) === expected, WAIT,
    `${css} never read '${expected}'`);
}

before(async () => {
  assert.ok(DEMO, 'VESK_E2E_DEMO must name the demo program');
  s = await Session.open(DEMO);
  await s.driver.wait(until.elementLocated(By.css('.demo')), 15000);
});

after(async () => {
  if (s) await s.close();
});

test('typing into a bound input keeps focus and caret', () => s.step('typing', async (d) => {
  const input = await d.findElement(By.css('input.draft'));
  await input.click();
  await input.sendKeys('hello');
  await waitText(d, '.echo', 'hello');
  await d.executeScript("document.querySelector('input.draft').setSelectionRange(2, 2)");
  await input.sendKeys('X');
  await waitText(d, '.echo', 'heXllo');
  const [focused, caret, value] = await d.executeScript(
    "const i = document.querySelector('input.draft');" +
    'return [document.activeElement === i, i.selectionStart, i.value];');
  assert.deepStrictEqual([focused, caret, value], [true, 3, 'heXllo']);
}));

test('typing keeps every keystroke, also where C++ corrects the value', () => s.step('typing-long', async (d) => {
  const input = await d.findElement(By.css('input.draft'));
  const typed = 'the quick brown fox jumps over the lazy dog 0123456789';
  await d.executeScript("document.querySelector('input.draft').select()");
  await input.sendKeys(typed);
  await waitText(d, '.echo', typed);
  assert.strictEqual(await input.getAttribute('value'), typed);
  // A corrected input: C++ answers every keystroke with a new value (upper case).
  const upper = await d.findElement(By.css('input.upper'));
  await upper.sendKeys(typed);
  await d.wait(async () => (await upper.getAttribute('value')) === typed.toUpperCase(), WAIT,
    'the corrected input lost keystrokes');
  // Back to what the next test expects.
  await d.executeScript("document.querySelector('input.draft').select()");
  await input.sendKeys('heXllo');
  await waitText(d, '.echo', 'heXllo');
}));

test('keys reach the handler with their name', () => s.step('keydown', async (d) => {
  await d.findElement(By.css('input.draft')).sendKeys(Key.ENTER);
  await waitText(d, '.log', 'entered heXllo');
}));

test('a click reaches the handler of its row', () => s.step('row-click', async (d) => {
  await d.findElement(By.css('li.row[data-name="beta"] .row-name')).click();
  await waitText(d, '.log', 'selected beta');
  const cls = await d.findElement(By.css('li.row[data-name="beta"]')).getAttribute('class');
  assert.strictEqual(cls, 'row selected');
}));

test('a stopPropagation listener keeps the click from its row', () => s.step('stop', async (d) => {
  await d.findElement(By.css('li.row[data-name="alpha"] .row-mark')).click();
  await waitText(d, '.log', 'marked alpha');
  // Had the click reached the row, alpha would now be selected and the log would say so.
  await d.sleep(200);
  assert.strictEqual(await textOf(d, '.log'), 'marked alpha');
  const selected = await d.findElements(By.css('li.row.selected'));
  assert.strictEqual(selected.length, 1);
  assert.strictEqual(await selected[0].getAttribute('data-name'), 'beta');
}));

test('removing a row drops its own pending click', () => s.step('remove', async (d) => {
  await d.findElement(By.css('li.row[data-name="gamma"] .row-remove')).click();
  await waitText(d, '.log', 'removed gamma');
  assert.strictEqual((await d.findElements(By.css('li.row[data-name="gamma"]'))).length, 0);
  assert.strictEqual((await d.findElements(By.css('li.row'))).length, 3);
}));

test('keyed rows are moved, not made again', () => s.step('reverse', async (d) => {
  const names = async () => d.executeScript(
    "return [...document.querySelectorAll('li.row')].map((r) => r.dataset.name)");
  const before = await names();
  const first = await d.findElement(By.css('li.row'));
  await d.findElement(By.css('button.reverse')).click();
  await d.wait(async () => (await names())[0] === before[before.length - 1], WAIT);
  assert.deepStrictEqual(await names(), [...before].reverse());
  // The element found before the move is still in the page, now last.
  assert.strictEqual(await first.getAttribute('data-name'), before[0]);
  const last = (await d.findElements(By.css('li.row'))).pop();
  assert.ok(await d.executeScript('return arguments[0] === arguments[1]', first, last));
}));

test('markup in state is shown as text', () => s.step('markup', async (d) => {
  const name = await d.findElement(By.css('li.row[data-name="<i>markup</i>"] .row-name'));
  assert.strictEqual(await name.getText(), '<i>markup</i>');
  assert.strictEqual((await d.findElements(By.css('.row-name i'))).length, 0);
}));

test('check box and select report their state', () => s.step('controls', async (d) => {
  await d.findElement(By.css('input.flag')).click();
  await waitText(d, '.status', 'checked one');
  await d.findElement(By.css('select.choice option[value="three"]')).click();
  await waitText(d, '.status', 'checked three');
  await d.findElement(By.css('input.flag')).click();
  await waitText(d, '.status', 'unchecked three');
}));

test("the worker's result arrives through the channel", () => s.step('worker', async (d) => {
  await d.findElement(By.css('button.work')).click();
  await waitText(d, '.worker', 'worker done: 42');
}));

test('the timer ticks on the main loop', () => s.step('timer', async (d) => {
  const first = Number(await textOf(d, '.ticks'));
  await d.wait(async () => Number(await textOf(d, '.ticks')) >= first + 2, WAIT);
}));

test('navigation away from the page is blocked', () => s.step('navigation', async (d) => {
  const before = await d.getCurrentUrl();
  await d.executeScript("window.location.href = 'https://example.invalid/'");
  await d.sleep(500);
  assert.strictEqual(await d.getCurrentUrl(), before);
  assert.ok((await d.findElements(By.css('.demo'))).length === 1);
}));

test('the window keeps its minimum size', () => s.step('min-size', async (d) => {
  const win = d.manage().window();
  await win.setRect({ width: 1300, height: 850 });
  const grown = await win.getRect();
  assert.ok(grown.width >= 1250 && grown.height >= 800, `resize ignored: ${JSON.stringify(grown)}`);
  await win.setRect({ width: 400, height: 300 });
  const shrunk = await win.getRect();
  assert.ok(shrunk.width >= 900 && shrunk.height >= 600, `below minimum: ${JSON.stringify(shrunk)}`);
}));
