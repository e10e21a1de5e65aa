'use strict';

// A whole update of an installed bundle: the bundle is installed into a temporary folder, a
// loopback HTTPS server offers version 0.2.0 signed by a test key, and the installed program,
// started for automation with the endpoint, certificate and key of this test, finds, downloads,
// verifies and installs it. A tampered archive leaves the installed bundle as it was.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { By } = require('selenium-webdriver');
const { Session } = require('./harness');
const { texts, waitFor, clickButton } = require('./app_harness');

const BUILD = process.env.VESK_E2E_BUILD_DIR;
const SERVER = process.env.VESK_E2E_RELEASE_SERVER;
const CMAKE = process.env.VESK_E2E_CMAKE || 'cmake';
const MARKER = path.join('share', 'vesk-e2e-release');
const TARGET = `linux-${process.arch === 'arm64' ? 'aarch64' : 'x86_64'}`;

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-update-'));
const www = path.join(root, 'www');
let server;
let port;
let publicKey;
let signature;

function run(cmd, args) {
  execFileSync(cmd, args, { stdio: ['ignore', 'ignore', 'inherit'] });
}

// Installs the program's bundle into a fresh folder of its own and returns the bundle.
function install(name) {
  const bundle = path.join(root, name, 'vesk');
  run(CMAKE, ['--install', BUILD, '--prefix', bundle]);
  return bundle;
}

function listing(dir) {
  const out = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1))) {
      const p = path.join(d, e.name);
      out.push(path.relative(dir, p));
      if (e.isDirectory()) walk(p);
    }
  };
  walk(dir);
  return out;
}

function setRoutes(archive) {
  const manifest = {
    version: 'v0.2.0',
    notes: '  Faster renames.\nFixes.  ',
    pub_date: '2026-01-02T03:04:05Z',
    platforms: {
      [TARGET]: { url: `https://127.0.0.1:${port}/${archive}`, signature, format: 'app' },
    },
  };
  const routes = {
    '/update.json': { body: JSON.stringify(manifest) },
    [`/${archive}`]: { file: archive },
  };
  fs.writeFileSync(path.join(root, 'routes.tmp'), JSON.stringify(routes));
  fs.renameSync(path.join(root, 'routes.tmp'), path.join(root, 'routes.json'));
}

before(async () => {
  assert.ok(BUILD && SERVER, 'VESK_E2E_BUILD_DIR and VESK_E2E_RELEASE_SERVER must be set');
  fs.mkdirSync(www);

  // The release: the same bundle with a marker file, as the "app" format packs it.
  const stage = path.join(root, 'stage');
  fs.mkdirSync(stage);
  run(CMAKE, ['--install', BUILD, '--prefix', path.join(stage, 'vesk')]);
  fs.writeFileSync(path.join(stage, 'vesk', MARKER), '0.2.0\n');
  run('tar', ['-C', stage, '-czf', path.join(www, 'vesk-0.2.0.tar.gz'), 'vesk']);

  // Signed with a throw-away key by the real tool.
  run('minisign', ['-G', '-W', '-p', path.join(root, 'test.pub'), '-s', path.join(root, 'test.key')]);
  run('minisign', ['-S', '-s', path.join(root, 'test.key'), '-m', path.join(www, 'vesk-0.2.0.tar.gz'),
    '-x', path.join(root, 'release.minisig')]);
  publicKey = fs.readFileSync(path.join(root, 'test.pub')).toString('base64');
  signature = fs.readFileSync(path.join(root, 'release.minisig')).toString('base64');

  // The same archive with one byte changed in its compressed body, under the same signature.
  const tampered = fs.readFileSync(path.join(www, 'vesk-0.2.0.tar.gz'));
  tampered[Math.floor(tampered.length / 2)] ^= 0xff;
  fs.writeFileSync(path.join(www, 'tampered.tar.gz'), tampered);

  run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
    '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1',
    '-keyout', path.join(root, 'tls.key'), '-out', path.join(root, 'tls.pem')]);
  fs.writeFileSync(path.join(root, 'routes.json'), '{}');
  server = spawn('python3', [SERVER, '--cert', path.join(root, 'tls.pem'), '--key',
    path.join(root, 'tls.key'), '--root', www, '--routes', path.join(root, 'routes.json'),
    '--log', path.join(root, 'requests.log')], { stdio: ['ignore', 'pipe', 'inherit'] });
  port = await new Promise((resolve, reject) => {
    let out = '';
    server.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(Number(out.trim()));
    });
    server.once('exit', () => reject(new Error('the release server did not start')));
  });
});

after(() => {
  if (server) server.kill();
  fs.rmSync(root, { recursive: true, force: true });
});

async function startInstalled(bundle) {
  const home = path.join(root, `home-${path.basename(path.dirname(bundle))}`);
  fs.mkdirSync(home, { recursive: true });
  const s = await Session.open(path.join(bundle, 'bin', 'vesk'), [], {
    HOME: home,
    VESK_MEMORY_DB: path.join(home, 'vesk.db'),
    VESK_UPDATE_ENDPOINT: `https://127.0.0.1:${port}/update.json`,
    VESK_UPDATE_CA_FILE: path.join(root, 'tls.pem'),
    VESK_UPDATE_PUBLIC_KEY: publicKey,
  });
  // Every line the update window shows, from now on, in order.
  await s.driver.executeScript(
    'window.__updateLines = [];' +
    'new MutationObserver(() => {' +
    "  for (const p of document.querySelectorAll('.update-manager-window p')) {" +
    '    const t = p.textContent;' +
    '    if (window.__updateLines[window.__updateLines.length - 1] !== t) window.__updateLines.push(t);' +
    '  }' +
    '}).observe(document.body, { childList: true, subtree: true, characterData: true });');
  return s;
}

async function installFromWindow(d, last) {
  await waitFor(d, async () => (await texts(d, '.update-manager-window p')).includes('Update available: 0.2.0'),
    'the update window did not offer 0.2.0');
  const shown = await texts(d, '.update-manager-window p');
  assert.deepStrictEqual(shown, [
    'Update available: 0.2.0',
    'Published: 2026-01-02 3:04:05.0 +00:00:00',
    'Release notes:',
    'Faster renames.\nFixes.',
  ]);
  await clickButton(d, 'Install Update', '.update-manager-window');
  await waitFor(d, async () => (await texts(d, '.update-manager-window p')).includes(last),
    `the install did not end with '${last}'`, 30000);
  return d.executeScript('return window.__updateLines');
}

test('a release found at start-up is downloaded, verified and installed', { timeout: 60000 }, async () => {
  const bundle = install('app');
  const installed = listing(bundle);
  setRoutes('vesk-0.2.0.tar.gz');
  const s = await startInstalled(bundle);
  try {
    await s.step('update-install', async (d) => {
      const lines = await installFromWindow(d, 'Update installed. Restart the app to finish.');
      assert.ok(lines.includes('Preparing update...') || lines.includes('Downloading update...') ||
        lines.includes('Installing update...'), `no progress was shown: ${lines.join(' / ')}`);
      assert.strictEqual(fs.readFileSync(path.join(bundle, MARKER), 'utf8'), '0.2.0\n');
      assert.deepStrictEqual(listing(bundle), [...installed, MARKER].sort());
      // The old bundle is gone: nothing but the new one is left beside it.
      assert.deepStrictEqual(fs.readdirSync(path.dirname(bundle)), ['vesk']);
    });
  } finally {
    await s.close();
  }
});

test('a tampered archive fails and leaves the installed bundle intact', { timeout: 60000 }, async () => {
  const bundle = install('app-tampered');
  const installed = listing(bundle);
  const program = fs.readFileSync(path.join(bundle, 'bin', 'vesk'));
  setRoutes('tampered.tar.gz');
  const s = await startInstalled(bundle);
  try {
    await s.step('update-tampered', async (d) => {
      await installFromWindow(d, 'Update install failed.');
      assert.deepStrictEqual(listing(bundle), installed);
      assert.ok(fs.readFileSync(path.join(bundle, 'bin', 'vesk')).equals(program));
      assert.deepStrictEqual(fs.readdirSync(path.dirname(bundle)), ['vesk']);
      assert.strictEqual((await d.findElements(By.css('.update-manager-window'))).length, 1);
    });
  } finally {
    await s.close();
  }
});
