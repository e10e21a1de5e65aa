// Starts WebKitWebDriver, opens a session on a program that allows automation, and cleans up
// (also when a test hangs or the process is interrupted). Screenshots of failures go to the
// build folder.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { Builder, Capabilities } = require('selenium-webdriver');

const OUT = process.env.VESK_E2E_OUT || path.resolve('.');
const DRIVER = process.env.VESK_WEBKIT_DRIVER || 'WebKitWebDriver';
// Test files run in parallel: each keeps its screenshots in a folder of its own.
const SHOTS = path.join(OUT, 'screenshots',
  path.basename(process.argv[1] || 'e2e').replace(/(\.test)?\.js$/, ''));
// How long a screenshot may take before the failure is reported without it.
const SHOT_MS = 10000;

// Screenshots describe this run only.
fs.rmSync(SHOTS, { recursive: true, force: true });

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitForStatus(port, deadline) {
  while (Date.now() < deadline) {
    try {
      const res = await fetch(`http://127.0.0.1:${port}/status`);
      if (res.ok) return;
    } catch (_) {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('WebKitWebDriver did not start');
}

// Makes the page paint again without changing what it shows.
const REPAINT =
  "const s = document.documentElement.style; s.outline = '1px solid transparent';" +
  "requestAnimationFrame(() => requestAnimationFrame(() => { s.outline = ''; }));";

class Session {
  // `env` is added to the environment of the driver and so of the program it starts.
  static async open(binary, args = [], env = {}) {
    const port = await freePort();
    const driverProc = spawn(DRIVER, [`--port=${port}`, '--host=127.0.0.1'], {
      stdio: ['ignore', 'inherit', 'inherit'],
      detached: true, // its own process group: the program it starts goes with it
      env: { ...process.env, ...env },
    });
    const session = new Session(driverProc);
    try {
      await waitForStatus(port, Date.now() + 15000);
      const caps = new Capabilities();
      caps.set('browserName', 'vesk');
      caps.set('webkitgtk:browserOptions', { binary, args: ['--automation', ...args] });
      session.driver = await new Builder()
        .usingServer(`http://127.0.0.1:${port}`)
        .withCapabilities(caps)
        .build();
      await session.driver.manage().setTimeouts({ implicit: 0, script: 10000, pageLoad: 15000 });
    } catch (e) {
      session.kill();
      throw e;
    }
    return session;
  }

  constructor(proc) {
    this.proc = proc;
    this.driver = null;
    Session.live.add(this);
  }

  // WebKit answers a screenshot only after the page's next paint, which an idle page never
  // makes: the page is made to paint until the picture comes, for SHOT_MS at most.
  async screenshot(name) {
    if (!this.driver) return;
    let done = false;
    try {
      const shot = this.driver.takeScreenshot().finally(() => { done = true; });
      const deadline = Date.now() + SHOT_MS;
      while (!done && Date.now() < deadline) {
        await Promise.race([
          this.driver.executeScript(REPAINT).catch(() => {}),
          shot.catch(() => {}),
        ]);
        await Promise.race([shot.catch(() => {}), new Promise((r) => setTimeout(r, 250))]);
      }
      if (!done) throw new Error(`none within ${SHOT_MS} ms`);
      const png = await shot;
      fs.mkdirSync(SHOTS, { recursive: true });
      const file = path.join(SHOTS, name.replace(/[^A-Za-z0-9_.-]+/g, '_') + '.png');
      fs.writeFileSync(file, png, 'base64');
      console.error(`screenshot: ${file}`);
    } catch (e) {
      console.error(`no screenshot: ${e.message}`);
    }
  }

  kill() {
    Session.live.delete(this);
    if (this.proc && this.proc.exitCode === null) {
      try {
        process.kill(-this.proc.pid, 'SIGKILL');
      } catch (_) {
        // already gone
      }
    }
  }

  async close() {
    if (this.driver) {
      await Promise.race([
        this.driver.quit().catch(() => {}),
        new Promise((r) => setTimeout(r, 5000)),
      ]);
    }
    this.kill();
  }

  // Runs `fn`; on failure takes a screenshot named after the step, then rethrows.
  async step(name, fn) {
    try {
      return await fn(this.driver);
    } catch (e) {
      await this.screenshot(name);
      throw e;
    }
  }
}
Session.live = new Set();

function killAll() {
  for (const s of [...Session.live]) s.kill();
}
process.on('exit', killAll);
// A hung driver must not outlive the test run: after this long everything is stopped.
const watchdog = setTimeout(() => {
  console.error('e2e: watchdog expired, stopping');
  killAll();
  process.exit(1);
}, Number(process.env.VESK_E2E_WATCHDOG_S || 110) * 1000);
watchdog.unref();
for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, () => {
    killAll();
    process.exit(1);
  });
}

module.exports = { Session };
