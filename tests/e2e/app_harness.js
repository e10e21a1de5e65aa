// Helpers for the end-to-end tests of the program: a private HOME and memory database per test
// file, media folders from the fixture writer, drops (a real X drag, or a drop message posted
// from the page) and waits on the page's texts.
'use strict';

const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const assert = require('node:assert');
const { By, until } = require('selenium-webdriver');
const { Session } = require('./harness');

const APP = process.env.VESK_APP;
const FIXTURE = process.env.VESK_E2E_FIXTURE;
const DRAG_SOURCE = process.env.VESK_E2E_DRAG_SOURCE;
const XDOTOOL = process.env.VESK_XDOTOOL || 'xdotool';
const WAIT = 15000;

// A temporary folder holding HOME, the memory database and the media of one test file.
class Sandbox {
  constructor() {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-e2e-'));
    this.home = path.join(this.root, 'home');
    fs.mkdirSync(this.home);
    this.env = { HOME: this.home, VESK_MEMORY_DB: path.join(this.root, 'vesk.db') };
    process.on('exit', () => fs.rmSync(this.root, { recursive: true, force: true }));
  }

  // Two DNxHD packages (a picture and a sound file each), made with ffmpeg.
  mediaFolder(name) {
    const dir = path.join(this.root, name);
    execFileSync(FIXTURE, ['ffmpeg', dir], { stdio: 'inherit' });
    return dir;
  }

  // `count` small picture files, one package each.
  manyFiles(name, count) {
    const dir = path.join(this.root, name);
    execFileSync(FIXTURE, ['klv', dir, String(count)], { stdio: 'inherit' });
    return dir;
  }

  async open() {
    assert.ok(APP, 'VESK_APP must name the program');
    const s = await Session.open(APP, [], this.env);
    await s.driver.wait(until.elementLocated(By.css('.app')), WAIT);
    return s;
  }
}

function mxfNames(dir) {
  return fs.readdirSync(dir).filter((f) => f.endsWith('.mxf')).sort();
}

function journal(dir) {
  return JSON.parse(fs.readFileSync(path.join(dir, 'rollback.vesk'), 'utf8'));
}

async function waitFor(driver, fn, message, timeout = WAIT) {
  await driver.wait(async () => {
    try {
      return await fn();
    } catch (_) {
      return false;
    }
  }, timeout, message);
}

async function texts(driver, css) {
  return driver.executeScript(
    'return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent)', css);
}

async function waitText(driver, css, expected, timeout = WAIT) {
  await waitFor(driver, async () => (await texts(driver, css)).includes(expected),
    `no ${css} reads '${expected}'`, timeout);
}

// Clicks the button whose text is `label` (the first one, or the one inside `scope`).
async function clickButton(driver, label, scope = '') {
  const buttons = await driver.findElements(By.css(`${scope} button`));
  for (const b of buttons) if ((await b.getText()).trim() === label) return b.click();
  throw new Error(`no button '${label}'`);
}

// After the first analysis under the default project the project chooser opens by itself:
// close it with its "Close" button, as a user would.
async function closeProjectChooser(driver) {
  await waitText(driver, '.modal-title', 'Project');
  await clickButton(driver, 'Close', '.modal-actions');
  await waitFor(driver, async () => (await texts(driver, '.modal-overlay')).length === 0,
    'the project chooser stayed open');
}

// A drop message for the drop zone, as the page would send it after a real drop.
async function postDrop(driver, paths) {
  await driver.executeScript(
    "const zone = document.querySelector('.dropzone');" +
    "window.webkit.messageHandlers.vesk.postMessage(JSON.stringify(" +
    "{ type: 'event', s: 0, node: zone.__vid, event: 'drop', paths: arguments[0] }));",
    paths);
}

function xdotool(args) {
  execFileSync(XDOTOOL, args, { stdio: 'inherit' });
}

// A real drag and drop through the X protocol: a helper window offers the paths, and synthetic
// pointer events drag them onto the drop zone.
async function realDrop(driver, paths) {
  const src = { x: 1450, y: 20 };
  const helper = spawn(DRAG_SOURCE, [String(src.x), String(src.y), ...paths],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  helper.stdout.on('data', (d) => { out += d; });
  try {
    await waitFor(driver, async () => out.includes('ready'), 'the drag source never showed');
    const win = await driver.manage().window().getRect();
    const zone = await driver.findElement(By.css('.dropzone')).getRect();
    const tx = Math.round(win.x + zone.x + zone.width / 2);
    const ty = Math.round(win.y + zone.y + zone.height / 2);
    const sx = src.x + 40;
    const sy = src.y + 40;
    xdotool(['mousemove', String(sx), String(sy), 'sleep', '0.2', 'mousedown', '1',
      'sleep', '0.1', 'mousemove', String(sx - 10), String(sy + 5),
      'sleep', '0.1', 'mousemove', String(sx - 30), String(sy + 10),
      'sleep', '0.2', 'mousemove', String(tx + 20), String(ty),
      'sleep', '0.2', 'mousemove', String(tx), String(ty),
      'sleep', '0.3', 'mousemove', String(tx + 2), String(ty + 1),
      'sleep', '0.3', 'mouseup', '1']);
    await waitFor(driver, async () => out.includes('dropped'), 'the drop never ended');
  } finally {
    helper.kill();
  }
}

module.exports = {
  Sandbox, mxfNames, journal, waitFor, texts, waitText, clickButton, postDrop, realDrop, WAIT,
  closeProjectChooser,
};

function windowIds() {
  try {
    return execFileSync(XDOTOOL, ['search', '--name', '^Dalvo \\| Vesk$']).toString().trim()
      .split('\n').filter((id) => id);
  } catch (_) {
    return []; // xdotool fails when nothing matches
  }
}

// Asks the program's window to close, as a user closes it (WM_DELETE_WINDOW), at once.
function requestClose(ids = windowIds()) {
  for (const id of ids) execFileSync(DRAG_SOURCE, ['--close', id]);
}

// Closes the window and waits until it is gone.
async function closeWindow(driver, ids = windowIds()) {
  requestClose(ids);
  const deadline = Date.now() + WAIT;
  while (Date.now() < deadline) {
    if (windowIds().length === 0) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('the window did not close');
}

// The new names the plan shows for the selected job, by current name.
async function plannedNames(driver) {
  return driver.executeScript(
    "return Object.fromEntries([...document.querySelectorAll('.rename-row')].map((r) =>" +
    " [r.querySelector('.old-name').textContent, r.querySelector('.new-name').textContent]))");
}

async function chips(driver) {
  return texts(driver, '.job-card .chip');
}

module.exports.closeWindow = closeWindow;
module.exports.windowIds = windowIds;
module.exports.plannedNames = plannedNames;
module.exports.chips = chips;

// The program that the session's driver started (its child, found in /proc).
function programPid(session) {
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === session.proc.pid) return Number(entry);
    } catch (_) {
      // gone meanwhile
    }
  }
  throw new Error('no program under the driver');
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (_) {
    return false;
  }
}

// A share served by the slow share server (VESK_SLOW_FS) from `source`, mounted at `mountPoint`,
// writable, that stops answering on `stall` and answers again on `answer`; `options` are the
// server's own (a write cache, a link's rate). None when the server is missing or FUSE cannot
// mount here.
async function mountShare(source, mountPoint, delayUs = 0, options = []) {
  const server = process.env.VESK_SLOW_FS;
  if (!server) return null;
  fs.mkdirSync(mountPoint, { recursive: true });
  const outside = fs.statSync(path.dirname(mountPoint)).dev;
  const proc = spawn(server, [source, mountPoint, String(delayUs), 'rw', ...options],
    { stdio: 'inherit' });
  let exited = false;
  proc.on('exit', () => { exited = true; });
  for (let i = 0; i < 500 && !exited; i++) {
    if (fs.statSync(mountPoint).dev !== outside) {
      return {
        stall: () => proc.kill('SIGUSR1'),
        answer: () => proc.kill('SIGUSR2'),
        // Answers what waits, then unmounts. A mount the server leaves behind (the web process's
        // sandbox may still see it) is detached, so that the sandbox folder can be removed.
        unmount: async () => {
          if (!exited) {
            const gone = new Promise((resolve) => proc.once('exit', resolve));
            proc.kill('SIGUSR2');
            proc.kill('SIGTERM');
            await gone;
          }
          try {
            execFileSync('umount', ['-l', mountPoint], { stdio: 'ignore' });
          } catch (_) {
            // unmounted already
          }
        },
      };
    }
    await new Promise((r) => setTimeout(r, 10));
  }
  if (!exited) proc.kill('SIGTERM');
  return null;
}

module.exports.programPid = programPid;
module.exports.alive = alive;
module.exports.mountShare = mountShare;
